/*
 * Turns a non-blocking socket into blocking calls: the system call is tried first, and when it
 * would block, poll waits against an absolute deadline. Connect must succeed before sending or
 * reading. Bytes received beyond a line stay buffered for the next read.
 */
#include "platform/tcpclient/TcpClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Clamped to 0 or more because poll takes a negative timeout as no limit, and to 1 << 30 so the
// count fits an int.
int MillisecondsLeft(TcpClient::Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TcpClient::Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

}  // namespace

TcpClient::~TcpClient() { Close(); }

void TcpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

TcpOutcome TcpClient::Fail(int error) {
  error_ = std::strerror(error);
  switch (error) {
    case ECONNREFUSED: return TcpOutcome::kRefused;
    case ENETUNREACH:
    case EHOSTUNREACH: return TcpOutcome::kUnreachable;
    case ETIMEDOUT: return TcpOutcome::kTimedOut;
    case ECONNRESET:
    case EPIPE: return TcpOutcome::kClosed;
    default: return TcpOutcome::kFailed;
  }
}

TcpOutcome TcpClient::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    pollfd poller{fd_, events, 0};
    const int ready = ::poll(&poller, 1, MillisecondsLeft(deadline));
    // poll also counts an error or hang-up as ready, so kOk only means the next socket call has
    // something to report, be it a failure.
    if (ready > 0) return TcpOutcome::kOk;
    if (ready == 0) {
      error_ = "no answer in time";
      return TcpOutcome::kTimedOut;
    }
    if (errno != EINTR) return Fail(errno);
  }
}

TcpOutcome TcpClient::Connect(const std::string& host, unsigned port, Clock::time_point deadline) {
  // Also empties pending_, so a reply left from the former connection is not read as one from the
  // new.
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int lookup = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (lookup != 0) {
    error_ = ::gai_strerror(lookup);
    return TcpOutcome::kNoSuchHost;
  }
  TcpOutcome outcome = TcpOutcome::kFailed;
  error_ = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd_ < 0) {
      outcome = Fail(errno);
      continue;
    }
    if (::connect(fd_, a->ai_addr, a->ai_addrlen) == 0) {
      outcome = TcpOutcome::kOk;
      break;
    }
    if (errno == EINPROGRESS) {
      outcome = Wait(POLLOUT, deadline);
      if (outcome == TcpOutcome::kOk) {
        // Writable means the attempt has ended, not that it succeeded; SO_ERROR holds its result,
        // so ECONNREFUSED here becomes kRefused.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == 0) break;
        outcome = Fail(error);
      }
    } else {
      outcome = Fail(errno);
    }
    ::close(fd_);
    fd_ = -1;
    // The addresses share one deadline, so a timeout ends the search; other failures go on to the
    // next address, and the last one is reported.
    if (outcome == TcpOutcome::kTimedOut) break;
  }
  ::freeaddrinfo(found);
  return outcome;
}

TcpOutcome TcpClient::SendAll(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer come back as EPIPE, hence kClosed, instead of a SIGPIPE
    // that would by default end the process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    if (const TcpOutcome waited = Wait(POLLOUT, deadline); waited != TcpOutcome::kOk) return waited;
  }
  return TcpOutcome::kOk;
}

TcpOutcome TcpClient::ReadLine(std::string& line, Clock::time_point deadline, std::size_t maxBytes) {
  for (;;) {
    const auto end = pending_.find('\n');
    if (end != std::string::npos) {
      // For "OK\r\nNEXT" end is 3, the line is "OK" and "NEXT" stays pending; the end > 0 test
      // keeps a bare newline from indexing before the string.
      line = pending_.substr(0, end > 0 && pending_[end - 1] == '\r' ? end - 1 : end);
      pending_.erase(0, end + 1);
      return TcpOutcome::kOk;
    }
    if (pending_.size() > maxBytes) {
      error_ = "reply line too long";
      return TcpOutcome::kFailed;
    }
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got > 0) {
      pending_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) {
      error_ = "connection closed";
      return TcpOutcome::kClosed;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    if (const TcpOutcome waited = Wait(POLLIN, deadline); waited != TcpOutcome::kOk) return waited;
  }
}
