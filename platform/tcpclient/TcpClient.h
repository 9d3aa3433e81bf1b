// A blocking TCP client with a deadline on every step, for programs that talk to the gateway
// from outside (the operator's console): connect, send a line, read reply lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

enum class TcpOutcome {
  kOk,
  kNoSuchHost,   // the name does not resolve
  kRefused,      // nothing listens there
  kUnreachable,  // no route to the host or network
  kTimedOut,     // the deadline passed
  kClosed,       // the peer closed (or reset) the connection
  kFailed,       // any other failure; the text says what
};

class TcpClient {
 public:
  using Clock = std::chrono::steady_clock;

  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // IPv4 or IPv6, the first address of the name that accepts.
  TcpOutcome Connect(const std::string& host, unsigned port, Clock::time_point deadline);
  TcpOutcome SendAll(std::string_view bytes, Clock::time_point deadline);
  // One line without its CR LF (or LF). A line longer than maxBytes fails.
  TcpOutcome ReadLine(std::string& line, Clock::time_point deadline, std::size_t maxBytes = 65536);
  void Close();
  // What the last failure was, in words ("Connection refused").
  const std::string& ErrorText() const { return error_; }

 private:
  TcpOutcome Fail(int error);
  // Waits until the descriptor is ready for `events` (poll's); kOk, kTimedOut or kFailed.
  TcpOutcome Wait(short events, Clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;  // received after the last line handed out
  std::string error_;
};
