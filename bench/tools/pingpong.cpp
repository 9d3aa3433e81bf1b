// Round trips through a port-443 tunnel, and the echo server at its far end.
//   qg_pingpong echo PORT                  echo every byte on 127.0.0.1:PORT until SIGTERM
//   qg_pingpong ping PORT COUNT BUDGET_S [TARGET]
//       COUNT one-byte round trips on 127.0.0.1:PORT (after a CONNECT to TARGET when given),
//       stopping early when BUDGET_S seconds have passed; prints the figures as JSON.
// Written in C++ so the measuring ends add as little as possible to what they measure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kWarmUp = 20;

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

void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Echo(Fd conn) {
  NoDelay(conn.get());
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0 || !SendAll(conn.get(), std::string_view(buf, static_cast<size_t>(n)))) return;
  }
}

int RunEcho(int port) {
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = Loopback(port);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    std::perror("qg_pingpong echo: bind/listen");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    Fd conn(::accept(listener.get(), nullptr, nullptr));
    if (!conn.valid()) continue;
    std::thread(Echo, std::move(conn)).detach();
  }
}

double Percentile(const std::vector<double>& sorted, double p) {
  const double k = (static_cast<double>(sorted.size()) - 1) * p / 100.0;
  const size_t lo = static_cast<size_t>(k);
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
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return Fail("connect failed");
  NoDelay(s.get());
  if (target != nullptr) {
    const std::string request =
        std::string("CONNECT ") + target + " HTTP/1.0\r\nHost: " + target + "\r\n\r\n";
    if (!SendAll(s.get(), request)) return Fail("sending CONNECT failed");
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(s.get(), &c, 1, 0) != 1) return Fail("tunnel closed during the answer");
      head += c;
    }
    const size_t sp = head.find(' ');
    if (sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0)
      return Fail(("CONNECT refused: " + head.substr(0, head.find('\r'))).c_str());
  }
  using Clock = std::chrono::steady_clock;
  const auto budgetEnd = Clock::now() + std::chrono::duration<double>(budgetSeconds);
  std::vector<double> rtts;
  rtts.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count + kWarmUp; ++i) {
    const auto t0 = Clock::now();
    char c = 'x';
    if (::send(s.get(), &c, 1, MSG_NOSIGNAL) != 1 || ::recv(s.get(), &c, 1, 0) != 1 || c != 'x')
      return Fail("tunnel echo broken");
    const auto t1 = Clock::now();
    if (i >= kWarmUp) rtts.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (t1 > budgetEnd) break;
  }
  if (rtts.empty()) return Fail("no round trip completed");
  const double mean =
      std::accumulate(rtts.begin(), rtts.end(), 0.0) / static_cast<double>(rtts.size());
  std::sort(rtts.begin(), rtts.end());
  std::printf("{\"count\": %zu, \"median_us\": %.3f, \"mean_us\": %.3f, \"p99_us\": %.3f}\n",
              rtts.size(), Percentile(rtts, 50), mean, Percentile(rtts, 99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc == 3) return RunEcho(std::atoi(argv[2]));
  if (mode == "ping" && (argc == 5 || argc == 6))
    return RunPing(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]),
                   argc == 6 ? argv[5] : nullptr);
  std::fprintf(stderr,
               "usage: qg_pingpong echo PORT\n"
               "       qg_pingpong ping PORT COUNT BUDGET_S [CONNECT-TARGET]\n");
  return 2;
}
