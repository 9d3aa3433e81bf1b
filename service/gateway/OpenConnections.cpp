#include "service/gateway/OpenConnections.h"

#include <algorithm>
#include <vector>

#include "common/ThreadPart.h"
#include "net/CSTSocket.h"
#include "platform/wintypes.h"

namespace {

// A socket's neighbours, as the table links them.
CSTSocket*& Previous(CSTSocket* socket) { return socket->Entry().previous; }
CSTSocket*& Next(CSTSocket* socket) { return socket->Entry().next; }

// At the total limit, a connection that made room for another may itself be closed by a third
// before it is found again; the search for room gives up after this many such turns.
constexpr int kRoomSearches = 16;

}  // namespace

OpenConnections::MachinePart& OpenConnections::MachinePartOf(std::string_view address) {
  return machineParts_[std::hash<std::string_view>{}(address) % kMachineParts];
}

const OpenConnections::MachinePart& OpenConnections::MachinePartOf(std::string_view address) const {
  return machineParts_[std::hash<std::string_view>{}(address) % kMachineParts];
}

bool OpenConnections::Link(CSTSocket* socket, OpenMachine* machine) {
  const std::size_t index = ThreadPart(kParts);
  Part& part = parts_[index];
  const std::lock_guard guard(part.lock);
  if (closing_.load(std::memory_order_acquire)) {
    // Closed under the lock, as CloseAll closes: the socket cannot be destroyed meanwhile.
    socket->CAsyncSocket::Close();
    return false;
  }
  CSTSocket::TableEntry& entry = socket->Entry();
  entry.part = index;
  entry.machine = machine;
  entry.browser = machine != nullptr;
  if (entry.browser) {
    // In accept order: a connection listed after one accepted later goes before it (the part's
    // own thread lists in accept order, so this is the end of the list but for a shared part).
    CSTSocket* before = part.lastBrowser;
    while (before != nullptr && before->AcceptOrder() > socket->AcceptOrder()) before = Previous(before);
    entry.previous = before;
    entry.next = before != nullptr ? Next(before) : part.firstBrowser;
    (before != nullptr ? Next(before) : part.firstBrowser) = socket;
    (entry.next != nullptr ? Previous(entry.next) : part.lastBrowser) = socket;
    browsers_.fetch_add(1, std::memory_order_relaxed);
  } else {
    entry.previous = nullptr;
    entry.next = part.firstUpstream;
    if (entry.next != nullptr) Previous(entry.next) = socket;
    part.firstUpstream = socket;
  }
  socket->SetListed(true);
  return true;
}

bool OpenConnections::ListBrowser(CSTSocket* socket, MachinePart& machines, OpenMachine& machine) {
  machine.listed.fetch_add(1, std::memory_order_relaxed);
  if (Link(socket, &machine)) return true;
  UncountLocked(machines, machine, socket->AddressText());
  return false;
}

void OpenConnections::UncountLocked(MachinePart& machines, OpenMachine& machine, const std::string& address) {
  if (machine.listed.fetch_sub(1, std::memory_order_acq_rel) == 1) machines.machines.erase(address);
}

bool OpenConnections::AddBrowser(CSTSocket* socket) {
  const std::string& address = socket->AddressText();
  MachinePart& machines = MachinePartOf(address);
  const std::lock_guard guard(machines.lock);
  open_.fetch_add(1, std::memory_order_relaxed);
  if (ListBrowser(socket, machines, machines.machines.try_emplace(address).first->second)) return true;
  open_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

bool OpenConnections::AddUpstream(CSTSocket* socket) { return Link(socket, nullptr); }

OpenConnections::Admission OpenConnections::AdmitBrowser(CSTSocket* socket, const BrowserLimits& limits) {
  if (closing_.load(std::memory_order_acquire)) {
    socket->CAsyncSocket::Close();
    return Admission::kClosing;
  }
  const std::string& address = socket->AddressText();
  MachinePart& machines = MachinePartOf(address);
  // The machine's part of the map is held to the end: its count, the look at its sockets and the
  // listing are one step for the connections of one machine.
  const std::lock_guard guard(machines.lock);
  const auto held = machines.machines.find(address);
  OpenMachine* machine = held == machines.machines.end() ? nullptr : &held->second;
  std::int64_t fromMachine = machine == nullptr ? 0 : machine->listed.load(std::memory_order_relaxed);
  // A cap counts open connections: at the cap, one whose browser has closed no longer holds a
  // place (a browser opens its next connection as soon as an answer has ended, before the worker
  // of the last one is done with it).
  if (fromMachine >= limits.perMachine && limits.perMachine >= 0 && machine != nullptr)
    fromMachine =
        static_cast<std::int64_t>(StillOpenCountLocked(*machine, static_cast<std::size_t>(limits.perMachine)));
  const bool overMachine = fromMachine >= limits.perMachine;
  if (!limits.totalKnown) return Admission::kOverTotal;
  // A place in the total count: taken while below the limit, or at the limit the place of a
  // connection closed for room.
  for (std::int64_t open = open_.load(std::memory_order_relaxed);;) {
    if (open >= limits.total) {
      if (overMachine || !CloseOldestReadingHead(limits.roomAfterMs)) return Admission::kOverTotal;
      break;
    }
    if (overMachine) return Admission::kOverMachine;
    if (open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed)) break;
  }
  if (machine == nullptr) machine = &machines.machines.try_emplace(address).first->second;
  if (ListBrowser(socket, machines, *machine)) return Admission::kAdmitted;
  open_.fetch_sub(1, std::memory_order_relaxed);
  return Admission::kClosing;
}

void OpenConnections::Remove(CSTSocket* socket) {
  if (!socket->Listed()) return;  // taken off already (the usual case of an ending connection)
  CSTSocket::TableEntry& entry = socket->Entry();
  Part& part = parts_[entry.part];
  bool closedForRoom = false;
  {
    const std::lock_guard guard(part.lock);
    CSTSocket*& first = entry.browser ? part.firstBrowser : part.firstUpstream;
    (entry.previous != nullptr ? Next(entry.previous) : first) = entry.next;
    if (entry.next != nullptr) {
      Previous(entry.next) = entry.previous;
    } else if (entry.browser) {
      part.lastBrowser = entry.previous;
    }
    entry.previous = nullptr;
    entry.next = nullptr;
    socket->SetListed(false);
    // Stable here: a connection is closed for room under its part's lock.
    closedForRoom = socket->ClosedForRoom();
  }
  // The rest is the socket's own thread's: no walk reaches the socket any more.
  if (!entry.browser) return;
  browsers_.fetch_sub(1, std::memory_order_relaxed);
  if (!closedForRoom) open_.fetch_sub(1, std::memory_order_relaxed);
  OpenMachine* const machine = entry.machine;
  entry.machine = nullptr;
  // The departure before the count: once the count is down the machine's entry may go. As with
  // a reference count, each lowering releases what this thread did to the entry, and the thread
  // that erases it acquires them all (from its own lowering to zero, or its load of the zero).
  machine->departures.fetch_add(1, std::memory_order_release);
  if (machine->listed.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The machine's last connection: its entry goes, unless one was admitted meanwhile.
  const std::string& address = socket->AddressText();
  MachinePart& machines = MachinePartOf(address);
  const std::lock_guard guard(machines.lock);
  const auto held = machines.machines.find(address);
  if (held != machines.machines.end() && held->second.listed.load(std::memory_order_acquire) == 0)
    machines.machines.erase(held);
}

void OpenConnections::CloseAndRemove(CSTSocket* socket) {
  // Off the table first, then closed outside its lock (a close is the longest call here): no
  // count ever holds a connection whose browser has seen its end.
  Remove(socket);
  socket->CAsyncSocket::Close();
}

std::size_t OpenConnections::StillOpenCountLocked(OpenMachine& machine, std::size_t enough) const {
  // Read before the look: a departure it does not count found its socket gone already.
  const std::uint64_t departures = machine.departures.load(std::memory_order_acquire);
  if (machine.fullyOpenAt == departures) return enough;
  std::size_t open = 0;
  for (const Part& part : parts_) {
    const std::lock_guard guard(part.lock);
    for (CSTSocket* socket = part.firstBrowser; socket != nullptr; socket = Next(socket)) {
      if (socket->Entry().machine != &machine || socket->PeerClosed()) continue;
      if (++open >= enough) {
        machine.fullyOpenAt = departures;
        return open;
      }
    }
  }
  return open;
}

bool OpenConnections::CloseOldestReadingHead(std::uint32_t minimumMs) {
  // A connection is old enough when it has been reading its head for minimumMs; the time is read
  // under each part's lock, so it is never earlier than the accept of a connection listed there.
  const auto oldEnough = [minimumMs](const CSTSocket* socket) {
    const DWORD age = GetTickCount() - socket->AcceptedAt();
    return static_cast<std::int32_t>(age) >= 0 && age >= minimumMs;
  };
  for (int search = 0; search < kRoomSearches; ++search) {
    if (closing_.load(std::memory_order_acquire)) return false;
    // Each part's list is in accept order: its first connection reading its head is its oldest,
    // and when that one is too young, so are the later ones.
    std::uint64_t oldest = 0;
    std::size_t oldestPart = kParts;
    for (std::size_t index = 0; index < kParts; ++index) {
      const std::lock_guard guard(parts_[index].lock);
      for (CSTSocket* socket = parts_[index].firstBrowser; socket != nullptr; socket = Next(socket)) {
        if (!socket->ReadingHead()) continue;
        if (oldEnough(socket) && (oldestPart == kParts || socket->AcceptOrder() < oldest)) {
          oldest = socket->AcceptOrder();
          oldestPart = index;
        }
        break;
      }
    }
    if (oldestPart == kParts) return false;
    const std::lock_guard guard(parts_[oldestPart].lock);
    for (CSTSocket* socket = parts_[oldestPart].firstBrowser; socket != nullptr; socket = Next(socket)) {
      if (!socket->ReadingHead()) continue;
      if (!oldEnough(socket)) break;
      if (socket->CloseForRoom()) return true;  // false: its head was done just now
    }
  }
  return false;
}

std::size_t OpenConnections::BrowserCount() const { return browsers_.load(std::memory_order_relaxed); }

std::size_t OpenConnections::BrowserCount(std::string_view address) const {
  const MachinePart& machines = MachinePartOf(address);
  const std::lock_guard guard(machines.lock);
  const auto held = machines.machines.find(std::string(address));
  return held == machines.machines.end() ? 0 : static_cast<std::size_t>(held->second.listed.load());
}

void OpenConnections::ForEachBrowser(const std::function<void(CSTSocket&)>& visit) const {
  // Every part held, in their order (as nothing else holds two), while the connections are visited.
  std::array<std::unique_lock<std::mutex>, kParts> held;
  std::vector<CSTSocket*> browsers;
  browsers.reserve(browsers_.load(std::memory_order_relaxed));
  for (std::size_t index = 0; index < kParts; ++index) {
    held[index] = std::unique_lock(parts_[index].lock);
    for (CSTSocket* socket = parts_[index].firstBrowser; socket != nullptr; socket = Next(socket))
      browsers.push_back(socket);
  }
  std::sort(browsers.begin(), browsers.end(),
            [](const CSTSocket* a, const CSTSocket* b) { return a->AcceptOrder() < b->AcceptOrder(); });
  for (CSTSocket* socket : browsers) visit(*socket);
}

void OpenConnections::ForEachListed(const std::function<void(CSTSocket&)>& visit) const {
  for (const Part& part : parts_) {
    const std::lock_guard guard(part.lock);
    for (CSTSocket* socket = part.firstBrowser; socket != nullptr; socket = Next(socket)) visit(*socket);
    for (CSTSocket* socket = part.firstUpstream; socket != nullptr; socket = Next(socket)) visit(*socket);
  }
}

void OpenConnections::CloseAll() {
  closing_.store(true, std::memory_order_seq_cst);
  // Closing wakes a call blocked on the socket in its worker, and every later call fails at once.
  // Called without virtual dispatch: a socket may be in its destructor, waiting for the lock.
  for (Part& part : parts_) {
    const std::lock_guard guard(part.lock);
    for (CSTSocket* socket = part.firstBrowser; socket != nullptr; socket = Next(socket)) socket->CAsyncSocket::Close();
    for (CSTSocket* socket = part.firstUpstream; socket != nullptr; socket = Next(socket))
      socket->CAsyncSocket::Close();
  }
}

bool OpenConnections::Closing() const { return closing_.load(std::memory_order_acquire); }
