// Round trips and bulk transfers through a port-443 tunnel, the server at its far end, and the
// upload partners.
//   qg_pingpong echo PORT                  echo every byte on 127.0.0.1:PORT until SIGTERM; a
//       connection whose first bytes are "BULK <n>\n" is sent n bytes instead and closed
//   qg_pingpong ping PORT COUNT BUDGET_S [TARGET]
//       COUNT one-byte round trips on 127.0.0.1:PORT (after a CONNECT to TARGET when given),
//       stopping early when BUDGET_S seconds have passed; prints the figures as JSON.
//   qg_pingpong bulk PORT BYTES [TARGET]
//       asks the echo server on 127.0.0.1:PORT (through a CONNECT to TARGET when given) for
//       BYTES bytes and reads them to the end; prints the figures as JSON
//   qg_pingpong sink PORT                  an HTTP server on 127.0.0.1:PORT that reads each
//       request's body to its Content-Length and answers with the count
//   qg_pingpong post PORT BYTES URL        POSTs BYTES bytes to URL, sent to 127.0.0.1:PORT (the
//       sink itself or a proxy); prints the figures as JSON
// Written in C++ so the measuring ends add as little as possible to what they measure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Round trips made before the measured ones and left out of the figures.
constexpr int kWarmUp = 20;

// Owns one socket and closes it on destruction. Moving leaves -1 in the source, so a descriptor is
// closed once; copying and assignment are ruled out, so a held descriptor is never overwritten.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Turns off Nagle's algorithm, which could hold a small write back until earlier data is
// acknowledged and so distort the round-trip times.
void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a connection closed by the
// peer show up as a failed send instead of a SIGPIPE that would end the process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

constexpr size_t kBlock = 256 * 1024;

// Sends count bytes from a block of zeros.
bool SendZeros(int fd, long long count) {
  // Shared by the connection threads: it is initialised once, even when several arrive together,
  // and only read afterwards.
  static const std::vector<char> zeros(kBlock, '\0');
  while (count > 0) {
    // 600000 bytes go out as 262144, 262144 and 75712 when each send takes its whole block; a
    // shorter send just lowers count by less.
    const size_t n = static_cast<size_t>(std::min<long long>(count, static_cast<long long>(kBlock)));
    const ssize_t w = ::send(fd, zeros.data(), n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    count -= w;
  }
  return true;
}

void Echo(Fd conn) {
  NoDelay(conn.get());
  char buf[4096];
  bool first = true;
  for (;;) {
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    const std::string_view got(buf, static_cast<size_t>(n));
    // The command counts only when the first read begins with it and ends with its newline; after
    // that, whatever arrives is echoed.
    if (first && got.substr(0, 5) == "BULK " && got.back() == '\n') {
      // The copy gives atoll the terminating null that the view into buf lacks; parsing stops at
      // the newline.
      SendZeros(conn.get(), std::atoll(std::string(got.substr(5)).c_str()));
      return;
    }
    first = false;
    if (!SendAll(conn.get(), got)) return;
  }
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Reads the header block of an HTTP message (and whatever came after it).
bool ReadHead(int fd, std::string& head, std::string& rest) {
  char buf[4096];
  std::string got;
  for (;;) {
    // Searches the whole text gathered so far, so a blank line split between two reads is still
    // found.
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = got.substr(0, end + 4);
      rest = got.substr(end + 4);
      return true;
    }
    // Tested before each read, so the text can reach 65536 + 4096 = 69632 bytes before the call
    // gives up.
    if (got.size() > 65536) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

long long ContentLength(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading line break ties the match to the start of a header line, so a longer name ending
  // the same way is not taken.
  const size_t at = lower.find("\r\ncontent-length:");
  // 17 is the length of the searched text, so atoll starts right after the colon and skips the
  // blanks there. A missing header gives -1, which makes Sink read no further.
  return at == std::string::npos ? -1 : std::atoll(lower.c_str() + at + 17);
}

void Sink(Fd conn) {
  std::string head, rest;
  if (!ReadHead(conn.get(), head, rest)) return;
  const long long length = ContentLength(head);
  // Body bytes that arrived together with the head already count towards the length.
  long long got = static_cast<long long>(rest.size());
  std::vector<char> buf(kBlock);
  while (got < length) {
    const ssize_t n = ::recv(conn.get(), buf.data(), buf.size(), 0);
    // A sender that stops early is still answered, with the count that really came.
    if (n <= 0) break;
    got += n;
  }
  const std::string body = "received=" + std::to_string(got) + "\n";
  SendAll(conn.get(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
}

// Accepts connections for good, each served on its own thread; it returns only when the port
// cannot be bound or listened on.
int Serve(int port, void (*serve)(Fd), const char* name) {
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  // Lets a restarted server bind the port while connections of its previous run are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = Loopback(port);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    std::fprintf(stderr, "qg_pingpong %s: bind/listen: %s\n", name, std::strerror(errno));
    return 1;
  }
  for (;;) {
    Fd conn(::accept(listener.get(), nullptr, nullptr));
    if (!conn.valid()) continue;
    // Ownership of the socket moves into the thread, so the connection closes when its serve
    // function returns, not at the end of this loop pass.
    std::thread(serve, std::move(conn)).detach();
  }
}

int RunEcho(int port) { return Serve(port, Echo, "echo"); }

// Interpolates between the two nearest values; the list must be sorted and not empty. For 10, 20,
// 30, 40 and p = 50, k is 1.5, so the result is 20 + 10 * 0.5 = 25.
double Percentile(const std::vector<double>& sorted, double p) {
  const double k = (static_cast<double>(sorted.size()) - 1) * p / 100.0;
  const size_t lo = static_cast<size_t>(k);
  // Capped so that p = 100, or a single value, does not read past the end.
  const size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (k - static_cast<double>(lo));
}

int Fail(const char* what) {
  std::fprintf(stderr, "qg_pingpong ping: %s\n", what);
  return 1;
}

int RunPing(int port, int count, double budgetSeconds, const char* target) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in a = Loopback(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fail("connect failed");
  NoDelay(s.get());
  if (target != nullptr) {
    const std::string request = std::string("CONNECT ") + target + " HTTP/1.0\r\nHost: " + target + "\r\n\r\n";
    if (!SendAll(s.get(), request)) return Fail("sending CONNECT failed");
    std::string head;
    char c;
    // Read one byte at a time so that nothing beyond the blank line is consumed; the next byte
    // received has to be the first echo.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(s.get(), &c, 1, 0) != 1) return Fail("tunnel closed during the answer");
      head += c;
    }
    // The status code follows the first space, as in "HTTP/1.0 200 OK".
    const size_t sp = head.find(' ');
    if (sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0)
      return Fail(("CONNECT refused: " + head.substr(0, head.find('\r'))).c_str());
  }
  using Clock = std::chrono::steady_clock;
  // The budget starts once the connection and tunnel stand, but the warm-up trips use it up too.
  const auto budgetEnd = Clock::now() + std::chrono::duration<double>(budgetSeconds);
  std::vector<double> rtts;
  rtts.reserve(static_cast<size_t>(count));
  // A count of 1000 makes 1020 trips, of which the first 20 are not recorded.
  for (int i = 0; i < count + kWarmUp; ++i) {
    const auto t0 = Clock::now();
    char c = 'x';
    // Only one byte is under way at a time, so each timing covers one full trip; the reply
    // overwrites c and must match what was sent.
    if (::send(s.get(), &c, 1, MSG_NOSIGNAL) != 1 || ::recv(s.get(), &c, 1, 0) != 1 || c != 'x')
      return Fail("tunnel echo broken");
    const auto t1 = Clock::now();
    if (i >= kWarmUp) rtts.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // Checked after recording, so the trip that oversteps the budget still counts. If time runs
    // out during the warm-up, nothing was recorded and the run fails below.
    if (t1 > budgetEnd) break;
  }
  if (rtts.empty()) return Fail("no round trip completed");
  const double mean = std::accumulate(rtts.begin(), rtts.end(), 0.0) / static_cast<double>(rtts.size());
  // The mean does not depend on order, but Percentile does.
  std::sort(rtts.begin(), rtts.end());
  std::printf("{\"count\": %zu, \"median_us\": %.3f, \"mean_us\": %.3f, \"p99_us\": %.3f}\n", rtts.size(),
              Percentile(rtts, 50), mean, Percentile(rtts, 99));
  return 0;
}

// Gives an invalid Fd when the connect fails, so callers test valid() before use.
Fd ConnectTo(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in a = Loopback(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

int RunBulk(int port, long long bytes, const char* target) {
  Fd s = ConnectTo(port);
  if (!s.valid()) return Fail("connect failed");
  // Started after the connect, so the time includes the CONNECT exchange when there is a target.
  const auto t0 = std::chrono::steady_clock::now();
  std::string rest;
  if (target != nullptr) {
    const std::string request = std::string("CONNECT ") + target + " HTTP/1.0\r\nHost: " + target + "\r\n\r\n";
    std::string head;
    if (!SendAll(s.get(), request) || !ReadHead(s.get(), head, rest)) return Fail("CONNECT failed");
    const size_t sp = head.find(' ');
    if (sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0) return Fail("CONNECT refused");
  }
  if (!SendAll(s.get(), "BULK " + std::to_string(bytes) + "\n")) return Fail("sending the request failed");
  // Bytes that came in the same read as the CONNECT answer belong to the transfer; without a
  // target there are none.
  long long got = static_cast<long long>(rest.size());
  std::vector<char> buf(kBlock);
  for (;;) {
    const ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
    // The echo server closes after the last byte, which ends the loop. A broken connection ends it
    // too, and the comparison with bytes below tells the two apart.
    if (n <= 0) break;
    got += n;
  }
  const double seconds = Seconds(t0);
  if (got != bytes) {
    std::fprintf(stderr, "qg_pingpong bulk: received %lld of %lld bytes\n", got, bytes);
    return 1;
  }
  // Megabytes are millions of bytes: 50000000 bytes in 0.5 seconds print as 100.000.
  std::printf("{\"bytes\": %lld, \"seconds\": %.6f, \"MBps\": %.3f}\n", got, seconds,
              static_cast<double>(got) / seconds / 1e6);
  return 0;
}

int RunPost(int port, long long bytes, const char* url) {
  Fd s = ConnectTo(port);
  if (!s.valid()) return Fail("connect failed");
  const std::string_view u(url);
  const size_t hostAt = u.find("//") == std::string_view::npos ? 0 : u.find("//") + 2;
  const size_t pathAt = u.find('/', hostAt);
  const std::string host(u.substr(hostAt, pathAt - hostAt));
  const auto t0 = std::chrono::steady_clock::now();
  // The request line carries the URL as given, the form a proxy needs; Sink does not look at that
  // line.
  const std::string head = "POST " + std::string(url) + " HTTP/1.1\r\nHost: " + host +
                           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(bytes) +
                           "\r\nConnection: close\r\n\r\n";
  // The whole body is sent before any of the answer is read.
  if (!SendAll(s.get(), head) || !SendZeros(s.get(), bytes)) return Fail("sending the body failed");
  std::string answer, rest;
  if (!ReadHead(s.get(), answer, rest)) return Fail("no answer");
  char buf[4096];
  // The request asked for the connection to be closed, so the rest of the answer is read until the
  // stream ends.
  for (;;) {
    const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    rest.append(buf, static_cast<size_t>(n));
  }
  const double seconds = Seconds(t0);
  // Position 9 is just after "HTTP/1.1 ". The body must name the exact byte count, so an upload
  // cut short on the way fails even with status 200.
  if (answer.compare(9, 3, "200") != 0 || rest != "received=" + std::to_string(bytes) + "\n") {
    std::fprintf(stderr, "qg_pingpong post: answer %s%s\n", answer.substr(0, answer.find('\r')).c_str(),
                 rest.substr(0, 80).c_str());
    return 1;
  }
  std::printf("{\"bytes\": %lld, \"seconds\": %.6f, \"MBps\": %.3f}\n", bytes, seconds,
              static_cast<double>(bytes) / seconds / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A mode runs only with its exact number of arguments; anything else falls through to the usage
  // text and exit code 2.
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc == 3) return RunEcho(std::atoi(argv[2]));
  if (mode == "sink" && argc == 3) return Serve(std::atoi(argv[2]), Sink, "sink");
  if (mode == "bulk" && (argc == 4 || argc == 5))
    return RunBulk(std::atoi(argv[2]), std::atoll(argv[3]), argc == 5 ? argv[4] : nullptr);
  if (mode == "post" && argc == 5) return RunPost(std::atoi(argv[2]), std::atoll(argv[3]), argv[4]);
  if (mode == "ping" && (argc == 5 || argc == 6))
    return RunPing(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]), argc == 6 ? argv[5] : nullptr);
  std::fprintf(stderr,
               "usage: qg_pingpong echo PORT\n"
               "       qg_pingpong ping PORT COUNT BUDGET_S [CONNECT-TARGET]\n"
               "       qg_pingpong bulk PORT BYTES [CONNECT-TARGET]\n"
               "       qg_pingpong sink PORT\n"
               "       qg_pingpong post PORT BYTES URL\n");
  return 2;
}
