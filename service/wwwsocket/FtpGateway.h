// The FTP route: an ftp: request is served by logging in to the FTP server anonymously and
// answering with the file behind a header block, or with an HTML page listing the directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/wwwsocket/Outcome.h"

class FtpConnection;
class WWWSocket;
struct FtpEntry;
struct RequestHead;

class FtpGateway {
 public:
  // The browser connection, the FTP server's address checked by its OpenUpstream.
  explicit FtpGateway(WWWSocket& browser);

  // The request for that host (as the URL names it, for the listing's links): what the server
  // answered, or the failure page when the FTP work failed.
  Outcome ServeFtpRequest(const std::string& host);
  bool ServeFtpPath(FtpConnection& connection, const std::string& uri, const std::string& host);
  bool SendFtpFile(FtpConnection& connection, const std::string& fileName, const FtpEntry* entry);
  bool SendFtpListing(const std::string& uri, const std::vector<FtpEntry>& entries, const std::string& host);

 private:
  // The server's answer, as the step that sends it tells it.
  void Answered(int status, std::string_view contentType);
  // A file the gateway could not send: the status says whether the server knew no such name or
  // refused it otherwise.
  void SendAccessDenied(const FtpConnection& connection, bool listed);

  WWWSocket& browser_;
  const RequestHead& head_;
  Outcome answered_;
};
