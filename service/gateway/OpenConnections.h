// The gateway's one table of open connections: every browser connection from its accept to the
// end of its handling (counted per machine), and every upstream connection a worker may block on,
// from its connect to its destruction. The gateway's end closes them all at once and refuses any
// added after that, so a worker finds each of its sockets closed, whatever call it makes next,
// and leaves.
//
// Every request lists and unlists its sockets here, on its worker, several times: the table is in
// parts so that workers do not wait for one another. A socket is kept in the part of the thread
// that lists it (a worker lists and unlists its own, so its part is mostly its alone); the counts
// the limits compare are atomics; each machine's count is found in a part of the machine map
// chosen by its address. What looks at every socket (the limits' slow cases, the status page, the
// watchdog, the end) takes the parts one after another, or all of them in their order.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class CSTSocket;

// One machine's browser connections in the table of open connections.
struct OpenMachine {
  // Listed from the machine. Raised under the lock of the machine's part of the map (together
  // with the listing of the socket, so a look at the machine's sockets finds every one counted),
  // lowered without it when a socket leaves.
  std::atomic<std::int64_t> listed{0};
  // How many have left: raised (release) after the socket is off its part's list, so a look that
  // read it before walking (acquire) never saw a socket that left before the reading.
  std::atomic<std::uint64_t> departures{0};
  // `departures` when the last look found all of them still open at the browser's end; under the
  // lock of the machine's part of the map.
  std::uint64_t fullyOpenAt = std::numeric_limits<std::uint64_t>::max();
};

class OpenConnections {
 public:
  // What a browser connection just accepted may hold, at most.
  struct BrowserLimits {
    std::int64_t total = 0;       // browser connections in all (none when the limit is unknown)
    bool totalKnown = true;       // the limit could be read
    std::int64_t perMachine = 0;  // from one machine's address
    // At the total limit, the connection that has been reading its head at least this long, the
    // oldest first, is closed to make room.
    std::uint32_t roomAfterMs = 0;
  };
  enum class Admission { kAdmitted, kOverTotal, kOverMachine, kClosing };

  OpenConnections() = default;
  OpenConnections(const OpenConnections&) = delete;
  OpenConnections& operator=(const OpenConnections&) = delete;

  // Lists a browser connection just accepted if the limits leave room for it, in one step with
  // the counts, so connections accepted at once on several threads cannot together pass a limit.
  // A machine at its cap counts only its connections still open (StillOpenCount); at the total
  // limit, a connection reading its head makes room (CloseOldestReadingHead). kClosing (the
  // socket is closed here) once CloseAll has run.
  Admission AdmitBrowser(CSTSocket* socket, const BrowserLimits& limits);
  // False once CloseAll has run: the caller must not use the socket (it is closed here).
  bool AddBrowser(CSTSocket* socket);
  bool AddUpstream(CSTSocket* socket);
  // Nothing happens for a socket that is not listed.
  void Remove(CSTSocket* socket);
  std::size_t BrowserCount() const;
  // The browser connections from one machine's address, as formatted at accept.
  std::size_t BrowserCount(std::string_view address) const;
  // Calls `visit` for each browser connection, in the order they were accepted, with the table
  // held: a connection cannot end (nor be destroyed) meanwhile.
  void ForEachBrowser(const std::function<void(CSTSocket&)>& visit) const;
  // Calls `visit` for every socket listed, browser or upstream, in no particular order, each while
  // its part of the table is held: it cannot be destroyed meanwhile, though its derived parts may
  // be (a socket leaves the table from its base's destructor), so `visit` uses the base only.
  void ForEachListed(const std::function<void(CSTSocket&)>& visit) const;
  // Takes a browser connection off the table, then closes it, so a count never holds a
  // connection whose browser has seen its end.
  void CloseAndRemove(CSTSocket* socket);
  // Closes every socket listed, and from now on every one added.
  void CloseAll();
  // Once CloseAll has run.
  bool Closing() const;

 private:
  // Enough for one part per busy thread at a usual load; what takes every part at once (the
  // status page) holds this many locks.
  static constexpr std::size_t kParts = 32;
  static constexpr std::size_t kMachineParts = 16;
  // One part of the table: its sockets in two lists, linked through the sockets themselves
  // (CSTSocket::Entry), so listing and unlisting allocate nothing and find nothing. Browsers are in
  // accept order (CSTSocket::AcceptOrder). On a cache line of its own: the parts' locks are taken
  // by different threads at once.
  struct alignas(64) Part {
    mutable std::mutex lock;
    CSTSocket* firstBrowser = nullptr;
    CSTSocket* lastBrowser = nullptr;
    CSTSocket* firstUpstream = nullptr;
  };
  struct alignas(64) MachinePart {
    mutable std::mutex lock;
    std::unordered_map<std::string, OpenMachine> machines;  // nodes stay put: sockets point at them
  };

  MachinePart& MachinePartOf(std::string_view address);
  const MachinePart& MachinePartOf(std::string_view address) const;
  // Lists the socket in the calling thread's part (a browser counted for `machine`); false, with
  // the socket closed, once CloseAll has run. The machine's part of the map is held by the caller.
  bool Link(CSTSocket* socket, OpenMachine* machine);
  // Counts a browser for its machine and lists it, with the machine's part of the map held.
  bool ListBrowser(CSTSocket* socket, MachinePart& machines, OpenMachine& machine);
  // A browser that was not listed after all (the end came): its machine's count goes back.
  void UncountLocked(MachinePart& machines, OpenMachine& machine, const std::string& address);
  // The machine's browser connections still open at the browser's end, counted up to `enough`:
  // one whose browser has closed is on its way out, though its worker has not let it go yet. A
  // look at each of them, except when none had closed at the last look and none has left since.
  // The machine's part of the map is held.
  std::size_t StillOpenCountLocked(OpenMachine& machine, std::size_t enough) const;
  // Closes, for room, the browser connection that has been reading its head longest, if for
  // `minimumMs` at least; false when there is none. It keeps its place in the total count, for
  // the connection that takes its room.
  bool CloseOldestReadingHead(std::uint32_t minimumMs);

  std::array<Part, kParts> parts_;
  std::array<MachinePart, kMachineParts> machineParts_;
  // The total limit's count: browsers listed, less those closed for room. Admission raises it
  // only while below the limit (a compare-exchange), so concurrent accepts never pass it. It
  // publishes nothing else (the sockets are in the parts, under their locks): relaxed is enough.
  alignas(64) std::atomic<std::int64_t> open_{0};
  std::atomic<std::size_t> browsers_{0};  // browsers listed, for the counts shown; relaxed as well
  // Set before CloseAll takes each part's lock: a socket listed after CloseAll went through its
  // part sees it there (the lock orders them), one listed before is closed by CloseAll.
  std::atomic<bool> closing_{false};
};
