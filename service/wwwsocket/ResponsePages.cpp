// What the gateway answers by itself: the routes it serves alone, its error and refusal pages,
// the no-access page the operator may replace, special responses with the account tokens filled
// in, its status page, and the header block of a served file.
#include "service/wwwsocket/ResponsePages.h"

#include <cstdio>

#include "common/Files.h"
#include "common/RegistryValue.h"
#include "common/ResourceString.h"
#include "common/Time.h"
#include "packaging/InstallPaths.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "resources/StringIds.h"
#include "service/adminsocket/AdminCommand.h"
#include "service/gateway/GatewayServer.h"
#include "service/status/StatusPage.h"
#include "service/wwwsocket/FtpListing.h"
#include "service/wwwsocket/WWWSocket.h"
#include "settings/SettingsTable.h"

namespace {

// The gateway's own refusals, in the frame of its other pages.
constexpr std::string_view kBadRequestPage =
    "<HTML><H1>Bad Request</H1><HR size=\"2\" color=\"#000000\"><BR>The gateway could not understand the "
    "request your browser sent.</HTML>";
constexpr std::string_view kHeadTooLargePage =
    "<HTML><H1>Request Header Fields Too Large</H1><HR size=\"2\" color=\"#000000\"><BR>The request your "
    "browser sent has more header data than the gateway accepts. Removing this site's cookies may help.</HTML>";
constexpr std::string_view kTunnelRefusedPage =
    "<HTML><H1>Port Not Allowed</H1><HR size=\"2\" color=\"#000000\"><BR>The gateway does not open "
    "connections to this port.<BR><BR>Please contact your system administrator.</HTML>";

int StatusFor(unsigned pageId) {
  switch (pageId) {
    case ServiceString::kLinkDownPage: return 503;
    case ServiceString::kUpstreamFailedPage:
    case ServiceString::kUnreadableAnswerPage:
    case ServiceString::kUnreadableCodingPage:
    case ServiceString::kFtpFailedPage: return 502;
    case ServiceString::kNoAccessPage:
    case ServiceString::kForbiddenTargetPage: return 403;
    case ServiceString::kPageUnavailablePage: return 404;
    default: return 200;
  }
}

// The reason phrase of a status the gateway's pages use.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Replaces "%1" in a header string of the string table by the argument.
std::string WithArgument(unsigned id, std::string_view argument) {
  std::string text = LoadResourceString(id);
  const auto at = text.find("%1");
  if (at != std::string::npos) text.replace(at, 2, argument);
  return text;
}

// The setting that names a special response file, for the diagnostic line when it is refused.
// The table holds the entries from the highest index down.
std::string ResponseFileSetting(const std::vector<SpecialRequest>& specials, const std::string& path) {
  std::string name(kSpecialResponseFile.each.section);
  name += '\\';
  name += kSpecialResponseFile.each.name;
  for (std::size_t i = specials.size(); i-- > 0;) {
    if (specials[i].file == path) return name + std::to_string(specials.size() - 1 - i);
  }
  return name;
}

// A page file from the installation folder the build fixed or the pages folder: never from where a
// setting points (Setup\Directory may name "/"). Anything else (a device, a FIFO, a folder, a file
// over 1 MiB or with a second hard link, one of the gateway's own files, a file elsewhere) is
// refused with a diagnostic line naming the setting, and the caller keeps its built-in page, as
// it does for a missing file.
template <typename SettingName>
bool ReadPage(const std::string& path, SettingName setting, std::string& text) {
  std::string reason;
  const PageRead result = ReadPageFile(path, PageFolders(), text, reason);
  if (result == PageRead::kRefused) {
    DiagnosticLog("page file \"%s\" (%s) is not served: %s; the built-in page goes instead", path.c_str(),
                  setting().c_str(), reason.c_str());
  }
  return result == PageRead::kRead;
}

}  // namespace

ResponsePages::ResponsePages(WWWSocket& browser) : browser_(browser), server_(browser.Server()) {}

Outcome ResponsePages::Serve(Route route, const std::string& specialFile) {
  switch (route) {
    case Route::kStatus: return ServeStatus();
    case Route::kNoAccess: return Refused(Refusal::kNoAccess, SendNoAccessPage());
    case Route::kHeadTooLarge: return Refused(Refusal::kHeadTooLarge, SendHeadTooLargePage());
    case Route::kBadRequest: return Refused(Refusal::kBadRequest, SendBadRequestPage());
    case Route::kLinkDown: return Refused(Refusal::kLinkDown, SendResourcePage(ServiceString::kLinkDownPage));
    case Route::kSpecial: return SendSpecialResponse(specialFile);
    case Route::kTunnelRefused:
      DiagnosticLog("CONNECT from %s to port %u refused: not in Connection\\tunnelPorts",
                    browser_.AddressText().c_str(), static_cast<unsigned>(browser_.Head().explicitPort));
      return Refused(Refusal::kPortNotAllowed, SendTunnelRefusedPage());  // and nothing is connected
    default: return {};  // the routes that go out have handlers of their own
  }
}

Outcome ResponsePages::ServeStatus() {
  if (!IsPermittedPeer(browser_.AddressText(), browser_.Settings().permittedPeers))
    return Refused(Refusal::kNotPermitted, SendNoAccessPage());
  const std::string_view path = browser_.Head().pathAndQuery;
  const StatusSnapshot snapshot = server_->Snapshot();
  if (path == "/metrics" || path.starts_with("/metrics?"))
    return SendPage(200, RenderMetrics(snapshot), "text/plain; version=0.0.4; charset=utf-8");
  if (path == "/" || path.starts_with("/?"))
    return SendPage(200, RenderStatusPage(snapshot), "text/html; charset=utf-8");
  return SendPage(404, "<HTML><H1>Not Found</H1></HTML>");
}

Outcome ResponsePages::SendPage(int status, std::string_view body, std::string_view contentType) {
  const std::string statusLine = "HTTP/1.0 " + std::to_string(status) + " " + std::string(ReasonPhrase(status));
  DiagnosticLog("page to %s: %s", browser_.AddressText().c_str(), statusLine.c_str());
  // Sent bare, a page would be an HTTP/0.9 answer, which browsers refuse.
  std::string page;
  page.reserve(statusLine.size() + body.size() + 96);
  page += statusLine;
  page += "\r\nContent-Type: ";
  page += contentType;
  page += "\r\nContent-Length: ";
  page += std::to_string(body.size());
  page += "\r\nConnection: close\r\n\r\n";
  // A HEAD is answered with the head alone, the page's length in it.
  if (!browser_.HeadParsed() || browser_.Head().method != "HEAD") page += body;
  // Whether the browser took it changes nothing: this is the answer the request got.
  browser_.SendText(page);
  return OwnAnswer(status, contentType);
}

Outcome ResponsePages::SendBadRequestPage() { return SendPage(400, kBadRequestPage); }

Outcome ResponsePages::SendHeadTooLargePage() { return SendPage(431, kHeadTooLargePage); }

Outcome ResponsePages::SendTunnelRefusedPage() { return SendPage(403, kTunnelRefusedPage); }

Outcome ResponsePages::SendResourcePage(unsigned stringId) {
  return SendPage(StatusFor(stringId), LoadResourceString(stringId));
}

Outcome ResponsePages::SendUnreadableCodingPage(std::string_view codings) {
  // The server's words go into the page as text, never as markup.
  return SendPage(StatusFor(ServiceString::kUnreadableCodingPage),
                  WithArgument(ServiceString::kUnreadableCodingPage, EscapeHtml(codings)));
}

Outcome ResponsePages::SendNoAccessPage() {
  std::string page = LoadResourceString(ServiceString::kNoAccessPage);
  ReadPage(
      browser_.Settings().setupDirectory + "/NoAccess.htm", [] { return std::string("Setup\\Directory"); },
      page);  // keeps the built-in page otherwise
  return SendPage(StatusFor(ServiceString::kNoAccessPage), page);
}

Outcome ResponsePages::SendSpecialResponse(const std::string& path) {
  std::string page = LoadResourceString(ServiceString::kPageUnavailablePage);
  const std::vector<SpecialRequest>& specials = browser_.Settings().specials;
  if (!path.empty() && ReadPage(
                           path, [&] { return ResponseFileSetting(specials, path); }, page)) {
    return SendPage(StatusFor(0), ApplyTemplate(std::move(page)));
  }
  return SendPage(StatusFor(ServiceString::kPageUnavailablePage), page);
}

std::string ResponsePages::ApplyTemplate(std::string text) const {
  MachineInfo machine;
  if (server_ == nullptr || !server_->FindMachine(browser_.AddressText(), machine)) return text;

  const std::int64_t now = Time::GetCurrentTime().GetTime();
  const std::int64_t sinceActivated = now - machine.timeActivated.GetTime();
  const std::int64_t left = machine.expiry.GetTime() - now;
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.2lf", browser_.Settings().hourlyRate);

  // C++ division truncates toward zero and the remainder takes the dividend's sign.
  text = ReplaceToken(text, "minssinceactivated", std::to_string(sinceActivated / 60));
  text = ReplaceToken(text, "secssinceactivated", std::to_string(sinceActivated % 60));
  text = ReplaceToken(text, "rate", rate);
  text = ReplaceToken(text, "minsleft", std::to_string(left / 60));
  text = ReplaceToken(text, "secsleft", std::to_string(left % 60));
  return text;
}

std::string ResponsePages::ReplaceToken(std::string_view text, std::string_view name, std::string_view value) {
  const std::string token = "<!--@" + std::string(name) + "-->";
  std::string result;
  result.reserve(text.size());
  for (;;) {
    const auto at = text.find(token);
    if (at == std::string_view::npos) break;
    result += text.substr(0, at);
    result += value;
    text.remove_prefix(at + token.size());  // an inserted value is never scanned again
  }
  result += text;
  return result;
}

std::string ResponsePages::BuildFileHeaders(std::string_view fileName, std::int64_t length) {
  std::string headers = LoadResourceString(ServiceString::kFileStatusLine);
  headers += WithArgument(ServiceString::kFileDateHeader, Time::GetCurrentTime().FormatHttpDate());
  headers += LoadResourceString(ServiceString::kFileServerHeader);
  const std::string contentType = GetContentType(fileName);
  if (!contentType.empty()) headers += WithArgument(ServiceString::kFileTypeHeader, contentType);
  // A length not known in advance (a negative one) is left out: the file then ends at the close.
  if (length >= 0) headers += WithArgument(ServiceString::kFileLengthHeader, std::to_string(length));
  headers += "\r\n";
  return headers;
}

bool ResponsePages::SendFileHeaders(std::string_view fileName, std::int64_t length) {
  return browser_.SendText(BuildFileHeaders(fileName, length));
}

std::string ResponsePages::GetContentType(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string valuePath =
      std::string(fileName.substr(dot)) + "\\" + LoadResourceString(ServiceString::kContentTypeValue);
  const TaggedValue type = ReadRegistryValue(HKEY_CLASSES_ROOT, valuePath, std::string());
  const auto* text = std::get_if<std::string>(&type);
  return text != nullptr ? *text : std::string();
}
