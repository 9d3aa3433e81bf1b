// A small FTP client: one control connection, logged in, with the server-side current
// directory kept between operations; listings and downloads over active-mode data connections.
// Every wait on the server is bounded, so a silent server cannot hold a connection forever.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ftp/FtpListParser.h"
#include "platform/msgloop/AbortToken.h"

class FtpConnection;

// How a file's bytes come over: as they are stored, or as text whose lines the server sends
// with CR LF ends.
enum class FtpTransferType { kBinary, kAscii };

// A file opened for reading on the server. Closing it (destruction) ends the transfer.
class FtpFile {
 public:
  ~FtpFile();
  FtpFile(const FtpFile&) = delete;
  FtpFile& operator=(const FtpFile&) = delete;

  // Up to `size` bytes; 0 once the whole file has arrived and the server has confirmed the
  // transfer; -1 when the transfer failed or was cut short.
  int Read(char* buffer, int size);
  // The length the server reports for the file (SIZE, else the transfer's announcement), 0 when
  // it reports none. An ASCII transfer reports none: the stored size is not what comes over.
  std::int64_t GetLength() const { return length_; }

 private:
  friend class FtpConnection;
  FtpFile(FtpConnection& connection, int dataSocket, std::int64_t length, bool confirmed);

  FtpConnection& connection_;
  int data_;
  std::int64_t length_;
  bool confirmed_;  // the server's final reply has been read
  bool ended_ = false;
};

class FtpConnection {
 public:
  ~FtpConnection();
  FtpConnection(const FtpConnection&) = delete;
  FtpConnection& operator=(const FtpConnection&) = delete;

  // Connects to host:port (IPv4) and logs in. Null when the name does not resolve, the server
  // cannot be reached or refuses the login. Only active mode is offered: `passive` must be false.
  // Once `abort` (if any) fires, every wait of the connection ends and every later one fails at
  // once, as on a lost connection; the token must outlive the connection.
  static std::unique_ptr<FtpConnection> Open(std::string_view host, std::string_view user, std::string_view password,
                                             unsigned port, bool passive, const AbortToken* abort = nullptr);

  const std::string& GetServerName() const { return host_; }
  // CWD; false when the server refuses it (the current directory is then unchanged).
  bool SetCurrentDirectory(std::string_view directory);
  // PWD; false when the server gives no directory.
  bool GetCurrentDirectory(std::string& directory);
  // LIST of `name` in the current directory (the whole directory when empty). False when the
  // server refuses the listing or the connection fails; otherwise the parsed entries, URLs empty.
  bool List(std::string_view name, std::vector<FtpFileInfo>& entries);
  // RETR of `name` in the current directory, binary unless an ASCII transfer was asked for. Null
  // when it cannot be opened. One file may be open at a time, and no other operation runs while
  // it is.
  std::unique_ptr<FtpFile> OpenFile(std::string_view name);
  // The transfer type of the files opened from now on (binary until told otherwise).
  void SetTransferType(FtpTransferType type) { transferType_ = type; }
  FtpTransferType GetTransferType() const { return transferType_; }
  // The code of the server's last reply (550 for a name it does not know), -1 before any or after
  // a failed read.
  int LastReplyCode() const { return lastReply_; }
  // True once the control connection has failed (lost, timed out or answered out of turn); every
  // operation fails from then on.
  bool IsBroken() const { return control_ < 0; }

 private:
  friend class FtpFile;
  FtpConnection(int control, std::string host, const AbortToken* abort);

  void Break();
  // Sends "COMMAND argument". An argument holding CR, LF or NUL would let the text after it act as
  // a command of its own, so it is refused (false) without touching the connection.
  bool Send(std::string_view command, std::string_view argument);
  // The next complete reply: its code (100..599), or -1 when the connection failed. `text` gets the
  // first line after the code.
  int ReadReply(std::string* text = nullptr, int timeoutMs = kReplyTimeoutMs);
  int ReadNextReply(std::string* text, int timeoutMs);
  int Command(std::string_view command, std::string_view argument = {}, std::string* text = nullptr);
  // PORT, then the transfer command; the accepted data connection, or -1. `confirmed` tells that
  // the server's final reply already arrived.
  int StartTransfer(std::string_view command, std::string_view argument, std::string* announcement, bool& confirmed);
  int AcceptData(int listener, int timeoutMs);

  static constexpr int kConnectTimeoutMs = 30000;
  static constexpr int kReplyTimeoutMs = 60000;
  static constexpr int kDataTimeoutMs = 60000;

  int control_;
  std::string host_;
  std::string pending_;   // control bytes received and not yet consumed
  sockaddr_in local_{};   // our end of the control connection: the address PORT names
  sockaddr_in server_{};  // the server's end: the only address a data connection may come from
  bool fileOpen_ = false;
  FtpTransferType transferType_ = FtpTransferType::kBinary;
  int lastReply_ = -1;
  const AbortToken* abort_;
};

// The session an FTP connection is opened in; it lives for one request. Its connections' waits
// end when the abort token fires.
class InternetSession {
 public:
  explicit InternetSession(const AbortToken* abort = nullptr) : abort_(abort) {}
  std::unique_ptr<FtpConnection> GetFtpConnection(std::string_view host, std::string_view user,
                                                  std::string_view password, unsigned port, bool passive) {
    return FtpConnection::Open(host, user, password, port, passive, abort_);
  }

 private:
  const AbortToken* abort_;
};
