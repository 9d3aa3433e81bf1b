/*
 * Runs FTP over one control connection on which commands and replies must stay in step. List and
 * OpenFile go through StartTransfer, which gets a second socket for the bytes; the server's final
 * answer normally follows on the control connection. List reads that answer itself, while an
 * FtpFile reads it in Read or in its destructor, so a file must be destroyed before its
 * connection. When a reply is lost, Break closes the control socket, and IsBroken then stops
 * further commands.
 */
#include "platform/ftp/FtpConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

namespace {

// Waits for `events` on the descriptor: 1 ready, 0 timed out, -1 failed or aborted (the
// token fired, before the wait or during it).
int WaitFor(int fd, short events, int timeoutMs, const AbortToken* abort) {
  pollfd entries[2] = {{fd, events, 0}, {abort != nullptr ? abort->Fd() : -1, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(entries, entries[1].fd >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready;
    // The token is looked at first, so an abort wins even when the descriptor is ready too. An
    // error or hang-up on the descriptor counts as ready; the caller's next socket call reports
    // it.
    if (entries[1].revents != 0) return -1;
    return 1;
  }
}

bool SendAllBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what went and sends the rest.
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which would end the
    // process by default.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// A blocking IPv4 connection to host:port, or -1. Each resolved address is tried in turn, each
// connect bounded in time.
int ConnectTcp(std::string_view host, unsigned port, int timeoutMs, const AbortToken* abort) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  if (name.empty() || ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0) return -1;
  int result = -1;
  for (addrinfo* a = found; a != nullptr && result < 0; a = a->ai_next) {
    // Non-blocking for now, so that connect returns at once and WaitFor can bound the wait; the
    // flag is taken off again once connected.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS && WaitFor(fd, POLLOUT, timeoutMs, abort) == 1) {
      // Being writable only means the attempt is over; SO_ERROR tells whether it succeeded. After
      // a timeout or an abort rc is still -1 and the socket is closed below.
      int error = 0;
      socklen_t length = sizeof error;
      rc = (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) ? 0 : -1;
    }
    if (rc == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
      result = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return result;
}

// The length in a transfer's announcement, "150 Opening BINARY mode data connection for a.bin
// (1234 bytes)."; 0 when there is none.
std::int64_t AnnouncedLength(std::string_view text) {
  // The last parenthesis is taken because the file name before it may hold one too: "a(1).bin
  // (1234 bytes)" gives 1234. Digits and " bytes" must follow, so "(a.bin)" gives 0.
  const auto open = text.rfind('(');
  if (open == std::string_view::npos) return 0;
  std::int64_t value = 0;
  const char* begin = text.data() + open + 1;
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (error != std::errc() || std::string_view(end, text.data() + text.size() - end).substr(0, 6) != " bytes") return 0;
  return value;
}

}  // namespace

// --- FtpFile ---------------------------------------------------------------------------------

FtpFile::FtpFile(FtpConnection& connection, int dataSocket, std::int64_t length, bool confirmed)
    : connection_(connection), data_(dataSocket), length_(length), confirmed_(confirmed) {}

FtpFile::~FtpFile() {
  if (data_ >= 0) ::close(data_);
  // A transfer left before its end is aborted by the closed data connection; the server then
  // answers for it, and that answer must be read before the next command.
  if (!confirmed_ && !connection_.IsBroken() && connection_.ReadReply() < 0) connection_.Break();
  // Command refuses to run while this is set, so it is cleared only after the outstanding reply
  // has been dealt with.
  connection_.fileOpen_ = false;
}

int FtpFile::Read(char* buffer, int size) {
  if (ended_) return 0;
  if (data_ < 0 || size <= 0) return -1;
  if (WaitFor(data_, POLLIN, FtpConnection::kDataTimeoutMs, connection_.abort_) != 1) return -1;
  ssize_t count = 0;
  do {
    count = ::recv(data_, buffer, static_cast<std::size_t>(size), 0);
  } while (count < 0 && errno == EINTR);
  if (count > 0) return static_cast<int>(count);
  ::close(data_);
  // With the socket gone and ended_ still false, a failed transfer keeps answering -1 on later
  // calls.
  data_ = -1;
  if (count < 0) return -1;
  // The data connection closed: the file is complete only when the server confirms it.
  if (!confirmed_) {
    // Set before the read, so that the destructor does not wait for a second answer. A 226 gives 2
    // and passes; 426 gives 4, and a failed read gives -1 / 100 = 0, so both return -1.
    confirmed_ = true;
    const int code = connection_.ReadReply();
    if (code < 0) connection_.Break();
    if (code / 100 != 2) return -1;
  }
  ended_ = true;
  return 0;
}

// --- FtpConnection ---------------------------------------------------------------------------

FtpConnection::FtpConnection(int control, std::string host, const AbortToken* abort)
    : control_(control), host_(std::move(host)), abort_(abort) {
  socklen_t length = sizeof local_;
  ::getsockname(control_, reinterpret_cast<sockaddr*>(&local_), &length);
  length = sizeof server_;
  ::getpeername(control_, reinterpret_cast<sockaddr*>(&server_), &length);
}

FtpConnection::~FtpConnection() {
  if (control_ >= 0) {
    // The answer to QUIT is not awaited, so destruction does not wait for a reply.
    SendAllBytes(control_, "QUIT\r\n");
    ::close(control_);
  }
}

std::unique_ptr<FtpConnection> FtpConnection::Open(std::string_view host, std::string_view user,
                                                   std::string_view password, unsigned port, bool passive,
                                                   const AbortToken* abort) {
  if (passive || (abort != nullptr && abort->Fired())) return nullptr;
  const int fd = ConnectTcp(host, port, kConnectTimeoutMs, abort);
  if (fd < 0) return nullptr;
  std::unique_ptr<FtpConnection> connection(new FtpConnection(fd, std::string(host), abort));
  int code = connection->ReadReply();
  while (code / 100 == 1) code = connection->ReadReply();  // "120 ready in a moment"
  if (code != 220) return nullptr;
  // A server that needs no password answers USER with 230, and PASS is skipped. On a failed login
  // the unique_ptr destroys the connection, which closes the socket.
  code = connection->Command("USER", user);
  if (code == 331) code = connection->Command("PASS", password);
  if (code != 230 && code != 202) return nullptr;
  return connection;
}

void FtpConnection::Break() {
  if (control_ >= 0) ::close(control_);
  control_ = -1;
}

bool FtpConnection::Send(std::string_view command, std::string_view argument) {
  // The explicit length 3 keeps the NUL in the search set; as a plain C string the set would end
  // after the LF.
  if (IsBroken() || argument.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  std::string line(command);
  if (!argument.empty()) {
    line += ' ';
    line += argument;
  }
  line += "\r\n";
  // Part of the line may already have gone out, and a following command would be glued to it, so
  // the connection is given up.
  if (!SendAllBytes(control_, line)) {
    Break();
    return false;
  }
  return true;
}

int FtpConnection::ReadReply(std::string* text, int timeoutMs) {
  lastReply_ = ReadNextReply(text, timeoutMs);
  return lastReply_;
}

// Takes lines from pending_ and receives more only when it holds no whole line. Bytes past the
// reply stay there for the next call, as when the 150 and the 226 of a short transfer arrive
// together.
int FtpConnection::ReadNextReply(std::string* text, int timeoutMs) {
  // One deadline covers the whole reply, so a server sending a byte at a time does not get a fresh
  // timeout for each. Milliseconds are rounded up to seconds: 5000 gives 5, 5001 gives 6.
  const std::time_t deadline = std::time(nullptr) + (timeoutMs + 999) / 1000;
  int code = -1;
  bool multiline = false;
  for (;;) {
    const auto end = pending_.find('\n');
    if (end == std::string::npos) {
      // The size limit keeps a line that never ends from filling the memory.
      if (IsBroken() || pending_.size() > 65536) return -1;
      const auto left = static_cast<int>(deadline - std::time(nullptr));
      if (left < 0 || WaitFor(control_, POLLIN, left * 1000, abort_) != 1) return -1;
      char chunk[1024];
      ssize_t count = 0;
      do {
        count = ::recv(control_, chunk, sizeof chunk, 0);
      } while (count < 0 && errno == EINTR);
      if (count <= 0) return -1;
      pending_.append(chunk, static_cast<std::size_t>(count));
      continue;
    }
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool hasCode = line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
                         line[2] >= '0' && line[2] <= '9';
    const int lineCode = hasCode ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') : -1;
    // The first line sets the code: "220-Welcome" gives 220 and the text "Welcome", and its '-'
    // means that more lines follow. Those are read and dropped until the closing line. A first
    // line without a code fails the read.
    if (code < 0) {
      if (!hasCode) return -1;
      code = lineCode;
      multiline = line.size() > 3 && line[3] == '-';
      if (text != nullptr) *text = line.size() > 4 ? line.substr(4) : std::string();
      if (!multiline) return code;
      continue;
    }
    // A multi-line reply ends with a line that starts with its code and a space.
    if (lineCode == code && (line.size() == 3 || line[3] == ' ')) return code;
  }
}

// A lost reply breaks the connection, because it could still arrive and be taken for the answer to
// the next command. A call refused because a file is open leaves the connection as it was.
int FtpConnection::Command(std::string_view command, std::string_view argument, std::string* text) {
  if (fileOpen_ || !Send(command, argument)) return -1;
  const int code = ReadReply(text);
  if (code < 0) Break();
  return code;
}

bool FtpConnection::SetCurrentDirectory(std::string_view directory) { return Command("CWD", directory) / 100 == 2; }

bool FtpConnection::GetCurrentDirectory(std::string& directory) {
  std::string text;
  if (Command("PWD", {}, &text) != 257) return false;
  // 257 "/pub" is the current directory; a quote inside the name is written twice.
  const auto open = text.find('"');
  if (open == std::string::npos) return false;
  std::string name;
  // The text "/a""b" in its quotes yields /a"b. The result is stored only at the closing quote, so
  // a name without one leaves `directory` untouched.
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] != '"') {
      name += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '"') {
      name += '"';
      ++i;
    } else {
      directory = name;
      return true;
    }
  }
  return false;
}

// The data connection comes from the server the control connection reaches: anyone else who
// finds the port (its bytes would show as the server's listing or file) is closed, and the wait
// goes on for the server until the time is up.
int FtpConnection::AcceptData(int listener, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The time left is worked out anew in each round, so strangers that connect cannot prolong the
    // wait.
    if (left <= 0 || WaitFor(listener, POLLIN, static_cast<int>(left), abort_) != 1) return -1;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int data = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (data < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -1;
    }
    if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == server_.sin_addr.s_addr) return data;
    ::close(data);
  }
}

int FtpConnection::StartTransfer(std::string_view command, std::string_view argument, std::string* announcement,
                                 bool& confirmed) {
  confirmed = false;
  if (IsBroken() || fileOpen_) return -1;
  // Active mode: the server connects back to a port we listen on, at the address of our end of
  // the control connection.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  sockaddr_in address = local_;
  // Port 0 lets the system pick a free port, and getsockname then tells which. Listening starts
  // before PORT is sent, so the server's connection finds the port open.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return -1;
  }
  const auto* ip = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
  const unsigned port = ntohs(address.sin_port);
  const std::string portArgument = std::to_string(ip[0]) + "," + std::to_string(ip[1]) + "," + std::to_string(ip[2]) +
                                   "," + std::to_string(ip[3]) + "," + std::to_string(port >> 8) + "," +
                                   std::to_string(port & 0xff);
  int data = -1;
  if (Command("PORT", portArgument) / 100 == 2 && Send(command, argument)) {
    // A refusal such as 550 matches none of the branches: `data` stays -1, no further reply is
    // due, and the connection remains usable.
    const int code = ReadReply(announcement);
    if (code < 0) {
      Break();
    } else if (code / 100 == 1) {
      // The server may connect before or after its announcement; the connection waits in the
      // listener's queue either way.
      data = AcceptData(listener, kDataTimeoutMs);
      if (data < 0) {
        // The server's answer for a transfer it could not start still has to be read.
        if (ReadReply(nullptr, 5000) < 0) Break();
      }
    } else if (code / 100 == 2) {
      // Some servers skip the announcement for a small transfer.
      confirmed = true;
      data = AcceptData(listener, 5000);
    }
  }
  ::close(listener);
  return data;
}

bool FtpConnection::List(std::string_view name, std::vector<FtpFileInfo>& entries) {
  entries.clear();
  bool confirmed = false;
  const int data = StartTransfer("LIST", name, nullptr, confirmed);
  if (data < 0) return false;
  std::string listing;
  bool complete = false;
  for (;;) {
    if (WaitFor(data, POLLIN, kDataTimeoutMs, abort_) != 1) break;
    char chunk[4096];
    const ssize_t count = ::recv(data, chunk, sizeof chunk, 0);
    if (count < 0 && errno == EINTR) continue;
    // Only an orderly close, 0 bytes, can mean the whole listing came; an error or a timeout
    // leaves `complete` false.
    if (count <= 0) {
      complete = count == 0;
      break;
    }
    listing.append(chunk, static_cast<std::size_t>(count));
  }
  ::close(data);
  // The final reply is read even after a failed receive, so that the next command does not get it.
  if (!confirmed) {
    const int code = ReadReply();
    if (code < 0) Break();
    complete = complete && code / 100 == 2;
  }
  if (!complete) return false;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  std::string_view rest(listing);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    FtpFileInfo info;
    if (ParseFtpListLine(line, now, info)) entries.push_back(std::move(info));
  }
  return true;
}

std::unique_ptr<FtpFile> FtpConnection::OpenFile(std::string_view name) {
  const bool ascii = transferType_ == FtpTransferType::kAscii;
  // TYPE goes first because the size a server reports can depend on the transfer type.
  if (name.empty() || Command("TYPE", ascii ? "A" : "I") / 100 != 2) return nullptr;
  std::int64_t length = 0;
  std::string text;
  // A refused SIZE does not stop the download: the length stays 0 and the announcement is tried
  // instead.
  if (!ascii && Command("SIZE", name, &text) == 213) {
    std::from_chars(text.data(), text.data() + text.size(), length);
  }
  if (IsBroken()) return nullptr;
  bool confirmed = false;
  std::string announcement;
  const int data = StartTransfer("RETR", name, &announcement, confirmed);
  if (data < 0) return nullptr;
  if (length == 0 && !ascii) length = AnnouncedLength(announcement);
  fileOpen_ = true;
  return std::unique_ptr<FtpFile>(new FtpFile(*this, data, length, confirmed));
}
