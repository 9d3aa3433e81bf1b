#include "service/accesslog/AccessLog.h"

#include <cstdio>

#include "packaging/InstallPaths.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/registry/Registry.h"
#include "settings/SettingsTable.h"

namespace {

bool Plain(unsigned char c) { return c > 0x20 && c < 0x7F; }

// Spaces and control bytes would split the line's fields: %-escaped in a URL.
std::string EscapedUrl(std::string_view url) {
  if (url.empty()) return "-";
  std::string out;
  out.reserve(url.size());
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (Plain(c)) {
      out += ch;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

std::string Field(std::string_view text) {
  if (text.empty()) return "-";
  std::string out(text);
  for (char& ch : out)
    if (!Plain(static_cast<unsigned char>(ch))) ch = '_';
  return out;
}

}  // namespace

std::string MediaType(std::string_view contentType) {
  const auto semicolon = contentType.find(';');
  std::string_view type = contentType.substr(0, semicolon);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return type.empty() ? std::string("-") : Field(type);
}

std::string FormatAccessLine(const AccessRecord& r) {
  char head[96];
  const long long seconds = r.startMs / 1000;
  const int millis = static_cast<int>(r.startMs % 1000);
  std::snprintf(head, sizeof head, "%lld.%03d %6lld ", seconds, millis, static_cast<long long>(r.durationMs));
  char status[32];
  std::snprintf(status, sizeof status, "/%03d %lld ", r.status, static_cast<long long>(r.bytes));
  return head + Field(r.client) + ' ' + Field(r.result.empty() ? "NONE" : r.result) + status + Field(r.method) + ' ' +
         EscapedUrl(r.url) + " - " + Field(r.hierarchy.empty() ? "HIER_NONE/-" : r.hierarchy) + ' ' +
         Field(r.contentType) + '\n';
}

// Where the log goes while Log\accessFile is not set: the installed gateway's log folder, or,
// for a gateway on a registry folder of its own (QUILLGATE_REGISTRY, a user's
// ~/.config/quillgate), access.log beside that registry, so that a gateway started on a
// throw-away registry never writes into the installed gateway's log.
std::string AccessLog::DefaultFileName() {
  const std::string hive = RegHiveFile(HKEY_LOCAL_MACHINE);
  const std::size_t slash = hive.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : hive.substr(0, slash);
  if (folder == kInstalledRegistryFolder) return std::string(kInstalledAccessLog);
  return folder + "/access.log";
}

std::string AccessLog::FileName() {
  std::string name = Read(kAccessFile);
  if (name == kAccessFile.defaultValue && !ReadStored(kAccessFile)) {
    // The registry's folder does not change while the gateway runs.
    static const std::string fallback = DefaultFileName();
    name = fallback;
  }
  return name;
}

void AccessLog::Write(const AccessRecord& record, const std::string& file) {
  if (file.empty()) return;
  if (!file_.Append(file, FormatAccessLine(record))) {
    // Said at the first loss and at every thousandth, not for every line of a full disk.
    const std::uint64_t lost = file_.LostLines();
    if (lost % 1000 == 1)
      DiagnosticLog("access log %s: a line was lost (%s); %llu lost since the start", file.c_str(),
                    file_.LastError().c_str(), static_cast<unsigned long long>(lost));
  }
}
