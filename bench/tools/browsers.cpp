// A LAN of browsers: CLIENTS machines, each with an address of its own (127.0.1.1 on), each
// keeping CONNECTIONS connections busy the way a browser fetching a page's parts does: one request
// per connection ('Connection: close'), the next on a new connection as soon as the answer has
// ended.
//   qg_browsers PORT CLIENTS CONNECTIONS SECONDS TARGET HOST
//       connects to 127.0.0.1:PORT (the proxy, or the origin itself) and sends
//       "GET TARGET HTTP/1.1" with "Host: HOST"; prints the figures as JSON when SECONDS are over
// Connections still under way at the end are left out of the figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 8;  // as many as wrk's in the other small-GET scenarios

struct Connection {
  int fd = -1;
  int client = 0;
  bool connected = false;
  bool statusChecked = false;
  char status[12] = {};
  int statusLength = 0;
  Clock::time_point started;
};

struct Figures {
  std::vector<double> latenciesMs;
  std::vector<long> perClient;
  long errors = 0;
  long unfinished = 0;
};

class Browsers {
 public:
  Browsers(int port, int clients, std::string request, Clock::time_point end)
      : port_(port), request_(std::move(request)), end_(end) {
    figures_.perClient.assign(static_cast<size_t>(clients), 0);
  }

  // Serves its share of the connections until the end; false when the thread cannot start.
  bool Run(const std::vector<int>& clientOfConnection) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
    connections_.resize(clientOfConnection.size());
    for (size_t i = 0; i < connections_.size(); ++i) {
      connections_[i].client = clientOfConnection[i];
      Open(i);
    }
    std::vector<epoll_event> events(connections_.size() + 1);
    while (Clock::now() < end_) {
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < n; ++e) Step(events[static_cast<size_t>(e)].data.u64, events[static_cast<size_t>(e)].events);
      // Opened after the batch, never from inside a failure: a connect that keeps failing at once
      // cannot recurse.
      std::vector<size_t> next;
      next.swap(reopen_);
      if (Clock::now() < end_)
        for (size_t i : next) Open(i);
    }
    for (Connection& c : connections_) {
      if (c.fd >= 0) {
        ++figures_.unfinished;
        close(c.fd);
      }
    }
    close(epoll_);
    return true;
  }

  Figures& Result() { return figures_; }

 private:
  void Open(size_t i) {
    Connection& c = connections_[i];
    c.connected = false;
    c.statusChecked = false;
    c.statusLength = 0;
    c.started = Clock::now();
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return Fail(i);
    // Each machine its own address; the port is the connect's to choose (unique per destination).
    const int one = 1;
    setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<unsigned>(c.client + 1));
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port_));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Fail(i);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) return Fail(i);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) return Fail(i);
  }

  void Fail(size_t i) {
    ++figures_.errors;
    Finish(i);
  }

  // Closes the connection; the next one takes its place after this batch of events.
  void Finish(size_t i) {
    Connection& c = connections_[i];
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    reopen_.push_back(i);
  }

  void Step(size_t i, unsigned events) {
    Connection& c = connections_[i];
    if (!c.connected) {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return Fail(i);
      c.connected = true;
      if (send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size()))
        return Fail(i);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      if (epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) != 0) return Fail(i);
      return;
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
    char buf[16384];
    for (;;) {
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        const int take = std::min<int>(static_cast<int>(n), static_cast<int>(sizeof c.status) - c.statusLength);
        std::memcpy(c.status + c.statusLength, buf, static_cast<size_t>(take));
        c.statusLength += take;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      break;
    }
    // The answer ends with the server's close: the request is done (or failed).
    const bool ok = c.statusLength == sizeof c.status && std::memcmp(c.status, "HTTP/1.", 7) == 0 &&
                    std::memcmp(c.status + 9, "200", 3) == 0;
    if (!ok) return Fail(i);
    figures_.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.started).count());
    ++figures_.perClient[static_cast<size_t>(c.client)];
    Finish(i);
  }

  int port_;
  std::string request_;
  Clock::time_point end_;
  int epoll_ = -1;
  std::vector<Connection> connections_;
  std::vector<size_t> reopen_;
  Figures figures_;
};

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const double k = (static_cast<double>(sorted.size()) - 1) * p / 100.0;
  const size_t lo = static_cast<size_t>(k);
  const size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (k - static_cast<double>(lo));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: qg_browsers PORT CLIENTS CONNECTIONS SECONDS TARGET HOST\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int clients = std::atoi(argv[2]);
  const int perClient = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  if (clients < 1 || clients > 254 || perClient < 1 || seconds <= 0) {
    std::fprintf(stderr, "qg_browsers: 1 to 254 clients, at least one connection each, a time above 0\n");
    return 2;
  }
  const std::string request = std::string("GET ") + argv[5] + " HTTP/1.1\r\nHost: " + argv[6] +
                              "\r\nUser-Agent: qg_browsers\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The connections of one machine spread over the threads, as a browser's would over the cores.
  std::vector<std::vector<int>> share(kThreads);
  for (int k = 0; k < clients * perClient; ++k) share[static_cast<size_t>(k % kThreads)].push_back(k / perClient);
  std::vector<Browsers> parts;
  parts.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) parts.emplace_back(port, clients, request, end);
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      if (!parts[static_cast<size_t>(t)].Run(share[static_cast<size_t>(t)])) failed = true;
    });
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "qg_browsers: no epoll\n");
    return 1;
  }
  Figures all;
  all.perClient.assign(static_cast<size_t>(clients), 0);
  for (Browsers& b : parts) {
    Figures& f = b.Result();
    all.latenciesMs.insert(all.latenciesMs.end(), f.latenciesMs.begin(), f.latenciesMs.end());
    for (size_t c = 0; c < f.perClient.size(); ++c) all.perClient[c] += f.perClient[c];
    all.errors += f.errors;
    all.unfinished += f.unfinished;
  }
  std::sort(all.latenciesMs.begin(), all.latenciesMs.end());
  std::sort(all.perClient.begin(), all.perClient.end());
  const double requests = static_cast<double>(all.latenciesMs.size());
  std::printf(
      "{\"requests\": %.0f, \"seconds\": %.3f, \"rps\": %.1f, \"p50_ms\": %.3f, \"p90_ms\": %.3f, \"p99_ms\": %.3f, "
      "\"p999_ms\": %.3f, \"errors\": %ld, \"unfinished\": %ld, \"slowest_client_rps\": %.1f, "
      "\"fastest_client_rps\": %.1f}\n",
      requests, elapsed, requests / elapsed, Percentile(all.latenciesMs, 50), Percentile(all.latenciesMs, 90),
      Percentile(all.latenciesMs, 99), Percentile(all.latenciesMs, 99.9), all.errors, all.unfinished,
      static_cast<double>(all.perClient.front()) / elapsed, static_cast<double>(all.perClient.back()) / elapsed);
  return 0;
}
