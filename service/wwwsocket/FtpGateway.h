// The FTP route: an ftp: request is served by logging in to the FTP server anonymously and
// answering with the file behind a header block, or with an HTML page listing the directory.
#pragma once

#include <string>
#include <vector>

class FtpConnection;
class WWWSocket;
struct FtpEntry;
struct RequestHead;

class FtpGateway {
 public:
  // The browser connection, the FTP server's address checked by its OpenUpstream.
  explicit FtpGateway(WWWSocket& browser);

  // The request for that host (as the URL names it, for the listing's links); the failure page
  // when the FTP work failed. False then.
  bool ServeFtpRequest(const std::string& host);
  bool ServeFtpPath(FtpConnection& connection, const std::string& uri, const std::string& host);
  bool SendFtpFile(FtpConnection& connection, const std::string& fileName, const FtpEntry* entry);
  bool SendFtpListing(const std::string& uri, const std::vector<FtpEntry>& entries, const std::string& host);

 private:
  WWWSocket& browser_;
  const RequestHead& head_;
};
