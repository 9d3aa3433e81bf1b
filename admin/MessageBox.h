// The settings program's message boxes: a warning with an OK button, captioned with the
// program's title.
#pragma once

#include <string_view>

class QWidget;

void ShowMessage(QWidget* parent, std::string_view text);
// The text of that string-table id, %1 and %2 filled in.
void ShowResourceMessage(QWidget* parent, unsigned id, std::string_view first = {}, std::string_view second = {});
