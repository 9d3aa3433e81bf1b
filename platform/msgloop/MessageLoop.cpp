/*
 * Turns descriptor readiness, timer expiries, signals and posted tasks into callbacks on the
 * thread that pumps. Gather brings pending interest changes to epoll and queues what it reports in
 * ready_; PumpMessage takes from runnable_ first, then from ready_, and polls when both are empty.
 * Events name their source by token, not by descriptor, so one queued for a timer or socket
 * removed since finds no entry and is dropped. Post is the way in for other threads: it fills
 * posted_ under a mutex and writes the wake descriptor, and DrainWake moves the tasks to
 * runnable_.
 */
#include "platform/msgloop/MessageLoop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "platform/msgloop/WsaErrors.h"

namespace {

// The fixed tokens lie below 16, where NextToken starts, so no timer or socket gets the same one.
constexpr std::uint64_t kWakeToken = 1;
constexpr std::uint64_t kSignalToken = 2;
constexpr UINT kMinimumPeriod = 10;
constexpr UINT kFirstFreshTimerId = 0x8000;

// Not the owner, which is t_loop: the destructor clears this pointer, so CurrentIfAny gives null
// once the loop is gone.
thread_local MessageLoop* t_current = nullptr;
thread_local std::unique_ptr<MessageLoop> t_loop;

// Reading SO_ERROR also clears it, so a second call would find 0. When the query itself fails, its
// own errno is the answer.
int PendingError(SOCKET s) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int BytesWaiting(SOCKET s) {
  int count = 0;
  // A failed query counts as nothing waiting, which lets DispatchSocket go on to report a close.
  if (ioctl(s, FIONREAD, &count) != 0) return 0;
  return count;
}

// Handlers are the application's code; an exception must not unwind through the loop.
template <typename F>
void Guarded(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

}  // namespace

MessageLoop& MessageLoop::Current() {
  if (t_current == nullptr) {
    t_loop = std::unique_ptr<MessageLoop>(new MessageLoop());
    t_current = t_loop.get();
  }
  return *t_current;
}

MessageLoop* MessageLoop::CurrentIfAny() { return t_current; }

MessageLoop::MessageLoop() = default;

// A failed epoll_create1 is not tried again: the once flag is spent, and each later call returns
// false.
bool MessageLoop::EnsureDescriptors() {
  std::call_once(descriptorsMade_, [this] {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd_ >= 0 && wakeFd_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeToken;
      epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    }
  });
  return epollFd_ >= 0;
}

int MessageLoop::Fd() {
  EnsureDescriptors();
  return epollFd_;
}

MessageLoop::~MessageLoop() {
  if (t_current == this) t_current = nullptr;
  for (auto& [id, timer] : timers_) {
    if (timer.fd >= 0) close(timer.fd);
  }
  if (signalFd_ >= 0) close(signalFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  if (epollFd_ >= 0) close(epollFd_);
}

UINT MessageLoop::SetTimer(UINT id, UINT milliseconds, std::function<void(UINT)> callback) {
  if (!EnsureDescriptors()) return 0;
  if (id == 0) {
    // nextTimerId_ starts at 1, so the first fresh id is raised to 0x8000 and the next search
    // starts at 0x8001. Ids that callers chose themselves are passed over, and so is 0, which
    // would read as a failure.
    id = nextTimerId_ < kFirstFreshTimerId ? kFirstFreshTimerId : nextTimerId_;
    while (id == 0 || timers_.count(id) != 0) ++id;
    nextTimerId_ = id + 1;
  }
  const UINT period = milliseconds < kMinimumPeriod ? kMinimumPeriod : milliseconds;
  // The first expiry comes one full period after the call, as it_value equals the interval. 1500
  // ms becomes 1 s and 500000000 ns; 3 ms counts as 10 ms, or 10000000 ns.
  itimerspec spec{};
  spec.it_interval.tv_sec = static_cast<time_t>(period / 1000);
  spec.it_interval.tv_nsec = static_cast<long>(period % 1000) * 1000000L;
  spec.it_value = spec.it_interval;

  auto found = timers_.find(id);
  if (found != timers_.end()) {
    // Restarting keeps the descriptor and token. It also drops an expiry not yet read, so an event
    // still in ready_ finds nothing to read in Dispatch and makes no call.
    if (timerfd_settime(found->second.fd, 0, &spec, nullptr) != 0) return 0;
    found->second.callback = std::move(callback);
    return id;
  }
  Timer timer;
  timer.fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer.fd < 0) return 0;
  timer.token = NextToken();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = timer.token;
  if (timerfd_settime(timer.fd, 0, &spec, nullptr) != 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, timer.fd, &ev) != 0) {
    close(timer.fd);
    return 0;
  }
  timer.callback = std::move(callback);
  // Both maps are filled only after every system call has succeeded, so a failure leaves no
  // half-made timer. They must stay in step: Dispatch goes from token to id to timer and expects
  // the timer to exist.
  timerTokens_[timer.token] = id;
  timers_.emplace(id, std::move(timer));
  return id;
}

bool MessageLoop::KillTimer(UINT id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return false;
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, found->second.fd, nullptr);
  close(found->second.fd);
  // Events of this timer may still be queued in ready_; with the token gone, Dispatch passes over
  // them.
  timerTokens_.erase(found->second.token);
  timers_.erase(found);
  return true;
}

// Plain fields, with no lock and no wake: call it on the loop's own thread. A pump blocked in
// epoll_wait on another thread would not notice the quit.
void MessageLoop::PostQuitMessage(int exitCode) {
  quitPending_ = true;
  quitCode_ = exitCode;
}

void MessageLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    posted_.push_back(std::move(task));
  }
  // The task is queued before the wake is written, so the loop that answers the wake finds it. A
  // counter too full to take the write is readable already, so the result does not matter.
  if (!EnsureDescriptors()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void MessageLoop::Gather(int timeoutMs) {
  if (!EnsureDescriptors()) return;
  // Must come before the wait: changes made by handlers were only noted, and epoll would still
  // work from the old masks.
  FlushInterest();
  epoll_event events[64];
  // Both callers come here only with ready_ empty, so a descriptor that stays ready is not queued
  // twice. Events beyond 64 are reported by the next wait. An interrupted wait returns -1 and
  // queues nothing; PumpMessage then simply waits again.
  const int n = epoll_wait(epollFd_, events, 64, timeoutMs);
  for (int i = 0; i < n; ++i) ready_.push_back(Ready{events[i].data.u64, events[i].events});
}

namespace {

// A depth rather than a flag, because a handler may pump again: interest changes stay deferred
// until the outermost call returns.
struct PumpScope {
  explicit PumpScope(int& depth) : depth(depth) { ++depth; }
  ~PumpScope() { --depth; }
  int& depth;
};

}  // namespace

bool MessageLoop::PeekMessage() {
  const PumpScope scope(pumping_);
  if (quitPending_ || !runnable_.empty() || !ready_.empty()) return true;
  // This also brings noted interest changes to epoll. A foreign loop that drains until PeekMessage
  // is false thus ends with current masks, and can rely on Fd() to wake it.
  Gather(0);
  return !ready_.empty();
}

// With a quit pending and two tasks posted, the first call polls, finds the wake, moves both tasks
// over and runs one; the second call runs the other; the third polls, finds nothing and returns
// false.
bool MessageLoop::PumpMessage() {
  const PumpScope scope(pumping_);
  bool polled = false;  // the quit is taken only once nothing else is ready
  for (;;) {
    if (!runnable_.empty()) {
      // Taken off the queue before it runs, because a task that pumps messages itself would
      // otherwise meet itself at the front again.
      std::function<void()> task = std::move(runnable_.front());
      runnable_.pop_front();
      if (task) Guarded(task);
      return true;
    }
    if (!ready_.empty()) {
      const Ready ready = ready_.front();
      ready_.pop_front();
      // A stale event, or a wake that brought no task, still counts as a message, so true does not
      // mean that a handler ran.
      Dispatch(ready);
      if (ready.token == kWakeToken && !runnable_.empty()) continue;  // run the first task now
      return true;
    }
    if (!polled) {
      polled = true;
      Gather(0);
      continue;
    }
    if (quitPending_) {
      // Cleared as it is reported, so the loop can be run again; quitCode_ stays for Run and
      // QuitCode to return.
      quitPending_ = false;
      return false;
    }
    Gather(-1);
  }
}

int MessageLoop::Run() {
  while (PumpMessage()) {
  }
  return quitCode_;
}

void MessageLoop::DrainWake() {
  std::uint64_t count = 0;
  // The counter is reset before the tasks are taken. A task posted in between is taken now and
  // leaves one spare wake; in the opposite order its wake could be erased while it still lay in
  // posted_.
  [[maybe_unused]] ssize_t n = read(wakeFd_, &count, sizeof count);
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    taken.swap(posted_);
  }
  for (auto& task : taken) runnable_.push_back(std::move(task));
}

void MessageLoop::Dispatch(const Ready& ready) {
  if (ready.token == kWakeToken) {
    DrainWake();
    return;
  }
  if (ready.token == kSignalToken) {
    if (signalFd_ < 0) return;
    signalfd_siginfo info{};
    // One event can stand for several pending signals, so the non-blocking descriptor is read
    // until it is empty.
    while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int signo = static_cast<int>(info.ssi_signo);
      if (signalHandler_) Guarded([&] { signalHandler_(signo); });
    }
    return;
  }
  if (auto t = timerTokens_.find(ready.token); t != timerTokens_.end()) {
    const UINT id = t->second;
    Timer& timer = timers_.at(id);
    // The count is read to clear readiness and then ignored: a 10 ms timer held up for 35 ms gets
    // one call, not three.
    std::uint64_t expirations = 0;
    if (read(timer.fd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations))
      return;  // already consumed
    // A copy: the callback may kill or reset its own timer.
    std::function<void(UINT)> callback = timer.callback;
    if (callback) Guarded([&] { callback(id); });
    return;
  }
  if (auto s = socketTokens_.find(ready.token); s != socketTokens_.end()) {
    DispatchSocket(s->second, ready.events);
  }
  // Anything else is a stale event of a timer or socket removed meanwhile.
}

bool MessageLoop::WatchSignals(std::initializer_list<int> signals, std::function<void(int)> handler) {
  if (!EnsureDescriptors() || signalFd_ >= 0) return false;
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  // Blocking comes before signalfd: an unblocked signal would take its normal action instead of
  // waiting to be read.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  signalFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kSignalToken;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, signalFd_, &ev) != 0) {
    close(signalFd_);
    signalFd_ = -1;
    return false;
  }
  signalHandler_ = std::move(handler);
  return true;
}

void MessageLoop::UnwatchSignals() {
  if (signalFd_ < 0) return;
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, signalFd_, nullptr);
  close(signalFd_);
  signalFd_ = -1;
  signalHandler_ = nullptr;
}

// ---- socket table ----

void MessageLoop::AttachSocket(SOCKET s, SocketNotify* object) {
  if (s < 0) return;
  auto found = sockets_.find(s);
  if (found != sockets_.end()) {
    // The system reuses descriptor numbers, so an entry found here may describe an earlier socket.
    // Unless the same object is attached again, selection, role and closed state all start afresh.
    if (found->second.object == object && object != nullptr) return;
    RemoveInterest(s, found->second);
    found->second = SocketEntry{};
    found->second.object = object;
    return;
  }
  SocketEntry entry;
  entry.object = object;
  if (spareSocketNodes_.empty()) {
    sockets_.emplace(s, entry);
    return;
  }
  auto node = std::move(spareSocketNodes_.back());
  spareSocketNodes_.pop_back();
  // Key and value are both overwritten, so nothing of the earlier socket comes along with the
  // reused node.
  node.key() = s;
  node.mapped() = entry;
  sockets_.insert(std::move(node));
}

void MessageLoop::SetSocketObject(SOCKET s, SocketNotify* object) {
  auto found = sockets_.find(s);
  if (found == sockets_.end()) {
    if (object != nullptr) AttachSocket(s, object);
    return;
  }
  found->second.object = object;
  UpdateInterest(s, found->second);
}

void MessageLoop::DetachSocket(SOCKET s) {
  auto found = sockets_.find(s);
  if (found == sockets_.end()) return;
  // Done at once, even during a pump: with the entry gone, FlushInterest would have nothing left
  // to work from.
  RemoveInterest(s, found->second);
  auto node = sockets_.extract(found);
  if (spareSocketNodes_.size() < kSpareSocketNodes) spareSocketNodes_.push_back(std::move(node));
}

SocketNotify* MessageLoop::LookupSocket(SOCKET s) const {
  auto found = sockets_.find(s);
  return found == sockets_.end() ? nullptr : found->second.object;
}

bool MessageLoop::SelectSocketEvents(SOCKET s, long events) {
  auto found = sockets_.find(s);
  if (found == sockets_.end()) return false;
  found->second.events = events & FD_ALL_EVENTS;
  // events is what the caller wants, armed the part that may be reported now. A delivered read,
  // write or accept clears its bit in armed, and RearmSocket sets it again.
  found->second.armed = found->second.events;
  UpdateInterest(s, found->second);
  return true;
}

long MessageLoop::SelectedSocketEvents(SOCKET s) const {
  auto found = sockets_.find(s);
  return found == sockets_.end() ? 0 : found->second.events;
}

void MessageLoop::RearmSocket(SOCKET s, long events) {
  auto found = sockets_.find(s);
  if (found == sockets_.end()) return;
  // A listen or a connect rearms: from then on the role is the system's to tell.
  if (found->second.role == SocketEntry::Role::Unconnected) found->second.role = SocketEntry::Role::Unknown;
  if (found->second.events == 0) return;
  // Bits that were not selected are ignored: with 0x21 selected and 0x20 armed, a call with 0x03
  // gives 0x21.
  const long armed = found->second.armed | (events & found->second.events);
  // An Unknown role goes on even when no bit changed, because ApplyInterest is where the role is
  // asked for.
  if (armed == found->second.armed && found->second.role != SocketEntry::Role::Unknown) return;
  found->second.armed = armed;
  UpdateInterest(s, found->second);
}

void MessageLoop::ExpectConnect(SOCKET s) {
  auto found = sockets_.find(s);
  if (found == sockets_.end()) return;
  found->second.role = SocketEntry::Role::Connecting;
  // A failed connect sets closed, which would keep a new attempt out of the epoll set.
  found->second.closed = false;
  UpdateInterest(s, found->second);
}

void MessageLoop::NoteUnconnected(SOCKET s) {
  auto found = sockets_.find(s);
  if (found != sockets_.end() && found->second.role == SocketEntry::Role::Unknown)
    found->second.role = SocketEntry::Role::Unconnected;
}

// A role once found is kept; while it stays Unknown, each ApplyInterest that has events to watch
// asks again.
void MessageLoop::ProbeRole(SOCKET s, SocketEntry& entry) {
  if (entry.role != SocketEntry::Role::Unknown) return;
  int listening = 0;
  socklen_t length = sizeof listening;
  if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0) {
    entry.role = SocketEntry::Role::Listening;
    return;
  }
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
    entry.role = SocketEntry::Role::Connected;
  }
  // Otherwise neither connected nor listening yet: an idle socket reports a hang-up, so it is
  // kept out of the epoll set until Listen or Connect.
}

void MessageLoop::UpdateInterest(SOCKET s, SocketEntry& entry) {
  if (pumping_ == 0) {
    ApplyInterest(s, entry);
    return;
  }
  if (!entry.dirty) {
    entry.dirty = true;
    dirty_.push_back(s);
  }
}

void MessageLoop::FlushInterest() {
  // An entry removed meanwhile has left nothing to do; a new entry under the same number is
  // brought up to date like any other.
  for (const SOCKET s : dirty_) {
    auto found = sockets_.find(s);
    // A number can be listed twice, when its socket was detached and attached again within a pump;
    // the first pass clears the flag and the second is skipped.
    if (found == sockets_.end() || !found->second.dirty) continue;
    found->second.dirty = false;
    ApplyInterest(s, found->second);
  }
  dirty_.clear();
}

void MessageLoop::ApplyInterest(SOCKET s, SocketEntry& entry) {
  std::uint32_t mask = 0;
  if (entry.object != nullptr && !entry.closed && entry.events != 0) {
    ProbeRole(s, entry);
    switch (entry.role) {
      case SocketEntry::Role::Unknown:
      case SocketEntry::Role::Unconnected: break;
      case SocketEntry::Role::Connecting:
        // A pending connect becomes writable on success and on failure alike, so EPOLLOUT serves
        // every selected event here.
        if (entry.events & (FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE)) mask = EPOLLOUT;
        break;
      case SocketEntry::Role::Listening:
        if (entry.armed & FD_ACCEPT) mask = EPOLLIN;
        break;
      case SocketEntry::Role::Connected:
        if (entry.armed & FD_READ) {
          // With FD_READ selected but not armed, the peer's close is left unwatched: being
          // level-triggered, it would end every wait until the handler reads.
          mask |= EPOLLIN | EPOLLRDHUP;
        } else if ((entry.events & FD_CLOSE) && !(entry.events & FD_READ)) {
          mask |= EPOLLRDHUP;
        }
        if (entry.armed & FD_WRITE) mask |= EPOLLOUT;
        if (entry.armed & FD_OOB) mask |= EPOLLPRI;
        break;
    }
  }
  // An empty mask is not enough to silence a socket, since epoll reports EPOLLERR and EPOLLHUP
  // regardless; it has to leave the set.
  if (mask == 0) {
    RemoveInterest(s, entry);
    return;
  }
  if (entry.token != 0 && entry.epollMask == mask) return;
  epoll_event ev{};
  ev.events = mask;
  if (entry.token != 0) {
    ev.data.u64 = entry.token;
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, s, &ev) == 0) {
      entry.epollMask = mask;
      return;
    }
    // The descriptor left the set behind our back (closed elsewhere): register afresh.
    socketTokens_.erase(entry.token);
    entry.token = 0;
  }
  if (!EnsureDescriptors()) return;
  // A new token for each registration keeps events queued under an earlier one from reaching this
  // one.
  const std::uint64_t token = NextToken();
  ev.data.u64 = token;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, s, &ev) != 0) return;
  entry.token = token;
  entry.epollMask = mask;
  socketTokens_[token] = s;
}

void MessageLoop::RemoveInterest(SOCKET s, SocketEntry& entry) {
  if (entry.token == 0) return;
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, s, nullptr);
  socketTokens_.erase(entry.token);
  entry.token = 0;
  entry.epollMask = 0;
}

// One notification per call. The entry is brought up to date before the handler runs, because
// the handler may destroy its object (and with it the entry).
void MessageLoop::DispatchSocket(SOCKET s, std::uint32_t events) {
  auto found = sockets_.find(s);
  if (found == sockets_.end()) return;
  SocketEntry& entry = found->second;
  // Copied out because the handler may remove the entry, after which the reference must not be
  // used.
  SocketNotify* const object = entry.object;
  if (object == nullptr || entry.closed) {
    RemoveInterest(s, entry);
    return;
  }
  const long selected = entry.events;

  if (entry.role == SocketEntry::Role::Connecting) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    const int error = PendingError(s);
    entry.armed &= ~FD_CONNECT;
    if (error == 0) {
      entry.role = SocketEntry::Role::Connected;
      entry.armed |= selected & FD_WRITE;  // room to write follows the connect
    } else {
      // A failed connect is told by OnConnect with its error; as closed is set, no OnClose
      // follows.
      entry.closed = true;
    }
    UpdateInterest(s, entry);
    if (selected & FD_CONNECT) Guarded([&] { object->OnConnect(WsaErrorFromErrno(error)); });
    return;
  }

  if (entry.role == SocketEntry::Role::Listening) {
    if ((events & EPOLLIN) && (entry.armed & FD_ACCEPT)) {
      // Disarmed before the call: the handler's own rearm would be wiped out if the bit were
      // cleared afterwards. The send, receive and out-of-band branches keep the same order.
      entry.armed &= ~FD_ACCEPT;
      UpdateInterest(s, entry);
      Guarded([&] { object->OnAccept(0); });
    } else {
      UpdateInterest(s, entry);
    }
    return;
  }

  const bool hangUp = (events & (EPOLLERR | EPOLLHUP)) != 0;
  const bool peerClosed = hangUp || (events & EPOLLRDHUP) != 0;
  const int waiting = peerClosed ? BytesWaiting(s) : 0;

  // Room to write comes first, as it is reported as soon as a connection is established.
  if (!hangUp && (events & EPOLLOUT) && (entry.armed & FD_WRITE)) {
    entry.armed &= ~FD_WRITE;
    UpdateInterest(s, entry);
    Guarded([&] { object->OnSend(0); });
    return;
  }

  // If the peer sends 100 bytes and closes, waiting is 100 and OnReceive comes first. Once the
  // data is read and FD_READ rearmed, the next event finds 0 waiting and goes on to OnClose.
  if ((events & EPOLLIN) && (entry.armed & FD_READ) && (!peerClosed || waiting > 0)) {
    entry.armed &= ~FD_READ;
    UpdateInterest(s, entry);
    Guarded([&] { object->OnReceive(0); });
    return;
  }
  if (peerClosed) {
    // A hang-up cannot be masked and would end every wait at once, so the socket leaves the set;
    // rearming FD_READ brings it back.
    if ((selected & FD_READ) && !(entry.armed & FD_READ) && waiting > 0) {
      // Data not read yet: the close is reported once the handler reads again.
      RemoveInterest(s, entry);
      return;
    }
    // A reset arrives with EPOLLERR and carries its code; a plain end of stream closes with 0.
    const int error = (events & EPOLLERR) ? WsaErrorFromErrno(PendingError(s)) : 0;
    entry.closed = true;
    RemoveInterest(s, entry);
    if (selected & FD_CLOSE) Guarded([&] { object->OnClose(error); });
    return;
  }
  if ((events & EPOLLPRI) && (entry.armed & FD_OOB)) {
    entry.armed &= ~FD_OOB;
    UpdateInterest(s, entry);
    Guarded([&] { object->OnOutOfBandData(0); });
    return;
  }
  // Nothing deliverable is left, as when the event was queued before its bit was disarmed; only
  // the mask is brought up to date.
  UpdateInterest(s, entry);
}

UINT SetTimer(UINT id, UINT milliseconds, std::function<void(UINT)> callback) {
  return MessageLoop::Current().SetTimer(id, milliseconds, std::move(callback));
}
// Timer ids belong to one thread's loop, so a timer set on another thread is not found here.
BOOL KillTimer(UINT id) { return MessageLoop::Current().KillTimer(id) ? 1 : 0; }
void PostQuitMessage(int exitCode) { MessageLoop::Current().PostQuitMessage(exitCode); }
BOOL PeekMessage() { return MessageLoop::Current().PeekMessage() ? 1 : 0; }
BOOL PumpMessage() { return MessageLoop::Current().PumpMessage() ? 1 : 0; }
