// The FTP gateway: an ftp: request is served by logging in to the FTP server anonymously and
// answering with the file behind a header block, or with an HTML page listing the directory.
#include "service/wwwsocket/FtpGateway.h"

#include <array>
#include <memory>

#include "common/Files.h"
#include "platform/ftp/FtpConnection.h"
#include "platform/ftp/FtpFileFind.h"
#include "resources/StringIds.h"
#include "service/gateway/GatewayServer.h"
#include "service/wwwsocket/FtpEntry.h"
#include "service/wwwsocket/FtpListing.h"
#include "service/wwwsocket/FtpUrl.h"
#include "service/wwwsocket/ResponsePages.h"
#include "service/wwwsocket/WWWSocket.h"

namespace {

constexpr std::string_view kAnonymousUser = "anonymous";
constexpr std::string_view kAnonymousPassword = "relay@";
constexpr std::uint16_t kFtpPort = 21;  // an ftp: URL's own: its links need not name it
constexpr bool kPassive = false;
constexpr std::string_view kAccessDeniedPage = "<HTML><H2>Access is denied</H2></HTML>";
constexpr int kAccessDeniedStatus = 403;
constexpr int kNotFoundStatus = 404;
constexpr int kNameUnknownReply = 550;  // the server has no file (or directory) by that name
constexpr int kListingStatus = 200;
constexpr int kFileStatus = 200;  // the status line of the file's header block
constexpr int kReadSize = 4096;
constexpr std::int64_t kUnknownLength = -1;  // the header block then names no length

std::unique_ptr<FtpConnection> OpenFtpConnection(InternetSession& session, const std::string& host,
                                                 std::uint16_t port) {
  return session.GetFtpConnection(host, kAnonymousUser, kAnonymousPassword, port, kPassive);
}

}  // namespace

FtpGateway::FtpGateway(WWWSocket& browser) : browser_(browser), head_(browser.Head()) {}

// The listings and the "no such file" pages are written by the gateway, but they tell what the
// server answered.
void FtpGateway::Answered(int status, std::string_view contentType) {
  answered_ = ServerAnswer(Result::kMiss, status, contentType, false, browser_.UpstreamHost());
}

// A file or directory the gateway could not serve: 404 when the server knows no such name (550
// for a name its directory does not list), 403 when it refused one it has (a file it lists but
// will not send, whatever its reply says).
void FtpGateway::SendAccessDenied(const FtpConnection& connection, bool listed) {
  const bool unknown = !listed && connection.LastReplyCode() == kNameUnknownReply;
  const Outcome page =
      ResponsePages(browser_).SendPage(unknown ? kNotFoundStatus : kAccessDeniedStatus, kAccessDeniedPage);
  // A file whose header block went out was the answer, however it ended.
  if (answered_.status == 0) Answered(page.status, page.contentType);
}

Outcome FtpGateway::ServeFtpRequest(const std::string& host) {
  std::string uri = FtpPath(head_);
  // A typecode is no part of the name the server is asked for.
  const FtpTypecode type = TakeFtpTypecode(uri);
  if (uri.empty()) uri.push_back('/');
  // A directory is asked for: the path is taken as one, with its closing '/'.
  if (type == FtpTypecode::kDirectory && !uri.ends_with('/')) uri += '/';
  bool served = false;
  {
    // The session and the connection live for this request only; the gateway's end ends its waits.
    GatewayServer* const server = browser_.Server();
    InternetSession session(server != nullptr ? &server->Abort() : nullptr);
    // The address checked before, never the name again: a second lookup could answer otherwise.
    if (std::unique_ptr<FtpConnection> connection =
            OpenFtpConnection(session, browser_.FtpAddress(), browser_.FtpPort())) {
      if (type == FtpTypecode::kAscii) connection->SetTransferType(FtpTransferType::kAscii);
      served = ServeFtpPath(*connection, uri, host);
    }
  }
  if (!served) return ResponsePages(browser_).SendResourcePage(ServiceString::kFtpFailedPage);
  return answered_;
}

// False only when the FTP connection failed under the find; the caller then sends the failure
// page.
bool FtpGateway::ServeFtpPath(FtpConnection& connection, const std::string& uri, const std::string& host) {
  std::string directory;
  std::string name;
  SplitPath(uri, directory, name);
  const std::string fileName = DecodeUrl(name);
  std::string listedDirectory = DecodeUrl(directory);
  // A directory the server will not enter is answered for: the login directory listed or
  // searched in its place would show a wrong page.
  if (!directory.empty() && !connection.SetCurrentDirectory(listedDirectory)) {
    if (connection.IsBroken()) return false;
    SendAccessDenied(connection, false);
    return true;
  }

  std::vector<FtpEntry> entries;
  FtpFileFind find(connection);
  const bool found = find.FindFile(fileName);
  if (!found && connection.IsBroken()) return false;
  while (found && find.FindNextFile()) {
    entries.push_back(FtpEntry{find.GetFileName(), find.GetFileURL(), Time(find.GetLastWriteTime()), find.GetLength(),
                               find.IsDirectory() ? 1 : 0});
  }
  const bool namesOneFile = entries.size() == 1 && !fileName.empty() && entries.front().directory == 0 &&
                            entries.front().url.ends_with(fileName);
  if (namesOneFile) {
    if (!SendFtpFile(connection, fileName, &entries.front())) SendAccessDenied(connection, true);
    return true;
  }
  if (!fileName.empty()) {
    // A name that is a directory was listed as one, with or without the URL's closing '/'.
    if (connection.SetCurrentDirectory(fileName)) {
      listedDirectory += "/" + fileName;
    } else if (!found) {
      if (!SendFtpFile(connection, fileName, nullptr)) SendAccessDenied(connection, false);
      return true;
    }
  }
  // The links name the directory the server actually listed.
  std::string current;
  if (connection.GetCurrentDirectory(current)) listedDirectory = current;
  std::string urlHost = head_.ipv6 ? "[" + host + "]" : host;
  if (browser_.FtpPort() != kFtpPort) urlHost += ":" + std::to_string(browser_.FtpPort());
  for (FtpEntry& entry : entries) {
    entry.url = FtpEntryUrl(urlHost, listedDirectory, entry.name, entry.directory != 0);
  }
  SendFtpListing(uri, entries, host);
  return true;
}

// Failure before anything went out leaves the browser connection to the caller's page. Once the
// header block has gone out, a failure ends the connection: nothing sent after it could be told
// apart from the file. A text transfer's length is not known before its end (the server writes
// its line ends as CR LF): it goes without a Content-Length, and a failure resets the
// connection, so that the browser never takes the part for the whole.
bool FtpGateway::SendFtpFile(FtpConnection& connection, const std::string& fileName, const FtpEntry* entry) {
  std::string directory;
  std::string name;
  SplitPath(fileName, directory, name);
  if (entry != nullptr) name = entry->name;

  const std::unique_ptr<FtpFile> file = connection.OpenFile(fileName);
  if (!file) return false;
  const bool text = connection.GetTransferType() == FtpTransferType::kAscii;
  const std::int64_t length = text ? kUnknownLength : entry != nullptr ? entry->size : file->GetLength();
  const auto fail = [this, text] {
    if (text) {
      browser_.Abort();
    } else {
      browser_.Close();
    }
    return false;
  };
  Answered(kFileStatus, ResponsePages::GetContentType(name));
  if (!ResponsePages(browser_).SendFileHeaders(name, length)) return fail();
  // A HEAD has its answer: the server's transfer ends with the file's close, unread.
  if (head_.method == "HEAD") return true;
  std::array<char, kReadSize> buffer;
  for (;;) {
    const int count = file->Read(buffer.data(), kReadSize);
    if (count == 0) return true;
    if (count < 0 || !browser_.SendText(std::string_view(buffer.data(), static_cast<std::size_t>(count))))
      return fail();
  }
}

bool FtpGateway::SendFtpListing(const std::string& uri, const std::vector<FtpEntry>& entries, const std::string& host) {
  // Built whole in memory, then sent behind its header block.
  const Outcome page = ResponsePages(browser_).SendPage(kListingStatus, BuildFtpListingPage(uri, entries, host),
                                                        "text/html; charset=utf-8");
  Answered(page.status, page.contentType);
  return true;
}
