// Conversions between the program's 8-bit texts and the toolkit's strings.
#pragma once

#include <QString>
#include <string>
#include <string_view>

inline QString ToQt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string FromQt(const QString& text) { return text.toStdString(); }
