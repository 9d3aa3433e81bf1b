// The access log: one line per finished browser request in Squid's native format, so that
// proxy-log tools read it unchanged:
//   time.ms elapsed client result/status bytes method URL - hierarchy/peer type
// appended to Log\accessFile (empty: no log).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/logfile/AppendFile.h"
#include "service/accesslog/AccessRecord.h"

// The line, with its LF. Fields that could hold a space or a control character are written so
// that none does (URL bytes %-escaped, others with '_'); an empty field is "-".
std::string FormatAccessLine(const AccessRecord& record);

// The media type of a Content-Type value, without parameters ("text/html; charset=utf-8" gives
// "text/html"); "-" when there is none.
std::string MediaType(std::string_view contentType);

class AccessLog {
 public:
  // The file the log goes to: Log\accessFile, or DefaultFileName() while it is not set; ""
  // when the log is off.
  static std::string FileName();
  // The installed gateway's access log when the registry in use is the installed one, else
  // access.log in the registry's folder.
  static std::string DefaultFileName();

  // Appends the request's line to `file` (FileName() as the request read it; "" when the log is
  // off); a line that cannot be written is counted, never waited for.
  void Write(const AccessRecord& record, const std::string& file);
  std::uint64_t LostLines() const { return file_.LostLines(); }
  std::string LastError() const { return file_.LastError(); }

 private:
  AppendFile file_;
};
