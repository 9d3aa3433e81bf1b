// The FTP gateway: an ftp: request is served by logging in to the FTP server anonymously and
// answering with the file behind a header block, or with an HTML page listing the directory.
#include <array>
#include <memory>

#include "common/Files.h"
#include "platform/ftp/FtpConnection.h"
#include "platform/ftp/FtpFileFind.h"
#include "resources/StringIds.h"
#include "service/wwwsocket/FtpEntry.h"
#include "service/wwwsocket/FtpListing.h"
#include "service/wwwsocket/WWWSocket.h"

namespace {

constexpr std::string_view kAnonymousUser = "anonymous";
constexpr std::string_view kAnonymousPassword = "relay@";
constexpr unsigned kFtpPort = 21;
constexpr bool kPassive = false;
constexpr std::string_view kAccessDeniedPage = "<HTML><H2>Access is denied</H2></HTML>";
constexpr std::string_view kAccessDeniedStatus = "HTTP/1.0 403 Forbidden";
constexpr std::string_view kListingStatus = "HTTP/1.0 200 OK";
constexpr int kReadSize = 4096;

std::unique_ptr<FtpConnection> OpenFtpConnection(InternetSession& session, const std::string& host) {
  return session.GetFtpConnection(host, kAnonymousUser, kAnonymousPassword, kFtpPort, kPassive);
}

}  // namespace

bool WWWSocket::ServeFtpRequest(const std::string& host) {
  const std::string uri = FtpPath(head_);
  bool served = false;
  {
    // The session and the connection live for this request only.
    InternetSession session;
    // The address checked before, never the name again: a second lookup could answer otherwise.
    if (std::unique_ptr<FtpConnection> connection = OpenFtpConnection(session, ftpAddress_)) {
      served = ServeFtpPath(*connection, uri, host);
    }
  }
  if (!served) SendResourcePage(ServiceString::kFtpFailedPage);
  return served;
}

// False only when the FTP connection failed under the find; the caller then sends the failure
// page.
bool WWWSocket::ServeFtpPath(FtpConnection& connection, const std::string& uri, const std::string& host) {
  std::string directory;
  std::string name;
  SplitPath(uri, directory, name);
  const std::string fileName = DecodeUrl(name);
  std::string listedDirectory = DecodeUrl(directory);
  if (!directory.empty()) connection.SetCurrentDirectory(listedDirectory);  // a failure is ignored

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
    if (!SendFtpFile(connection, fileName, &entries.front())) SendPage(kAccessDeniedStatus, kAccessDeniedPage);
    return true;
  }
  if (!fileName.empty()) {
    // A name that is a directory was listed as one, with or without the URL's closing '/'.
    if (connection.SetCurrentDirectory(fileName)) {
      listedDirectory += "/" + fileName;
    } else if (!found) {
      if (!SendFtpFile(connection, fileName, nullptr)) SendPage(kAccessDeniedStatus, kAccessDeniedPage);
      return true;
    }
  }
  // The links name the directory the server actually listed.
  std::string current;
  if (connection.GetCurrentDirectory(current)) listedDirectory = current;
  const std::string urlHost = head_.ipv6 ? "[" + host + "]" : host;
  for (FtpEntry& entry : entries) {
    entry.url = FtpEntryUrl(urlHost, listedDirectory, entry.name, entry.directory != 0);
  }
  SendFtpListing(uri, entries, host);
  return true;
}

// Failure before anything went out leaves the browser connection to the caller's page. Once the
// header block has gone out, a failure ends the connection: nothing sent after it could be told
// apart from the file.
bool WWWSocket::SendFtpFile(FtpConnection& connection, const std::string& fileName, const FtpEntry* entry) {
  std::string directory;
  std::string name;
  SplitPath(fileName, directory, name);
  if (entry != nullptr) name = entry->name;

  const std::unique_ptr<FtpFile> file = connection.OpenFile(fileName);
  if (!file) return false;
  const std::int64_t length = entry != nullptr ? entry->size : file->GetLength();
  if (!SendFileHeaders(name, length)) {
    Close();
    return false;
  }
  std::array<char, kReadSize> buffer;
  for (;;) {
    const int count = file->Read(buffer.data(), kReadSize);
    if (count == 0) return true;
    if (count < 0 || !SendText(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) {
      Close();
      return false;
    }
  }
}

bool WWWSocket::SendFtpListing(const std::string& uri, const std::vector<FtpEntry>& entries, const std::string& host) {
  // Built whole in memory, then sent behind its header block.
  SendPage(kListingStatus, BuildFtpListingPage(uri, entries, host), "text/html; charset=utf-8");
  return true;
}
