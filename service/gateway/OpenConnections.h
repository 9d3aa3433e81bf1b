// The gateway's one table of open connections: every browser connection from its accept to the
// end of its handling (counted per machine), and every upstream connection a worker may block on,
// from its connect to its destruction. The gateway's end closes them all at once and refuses any
// added after that, so a worker finds each of its sockets closed, whatever call it makes next,
// and leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CSTSocket;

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
  // Takes a browser connection off the table, then closes it, so a count never holds a
  // connection whose browser has seen its end.
  void CloseAndRemove(CSTSocket* socket);
  // Closes every socket listed, and from now on every one added.
  void CloseAll();
  // Once CloseAll has run.
  bool Closing() const;

 private:
  bool Add(CSTSocket* socket, bool browser);
  void AddLocked(CSTSocket* socket, bool browser);
  void RemoveLocked(CSTSocket* socket);
  // The machine's browser connections still open at the browser's end, counted up to `enough`:
  // one whose browser has closed is on its way out, though its worker has not let it go yet. A
  // look at each of them, except when none had closed at the last look and none has left since.
  std::size_t StillOpenCountLocked(const std::string& address, std::size_t enough);
  // Closes, for room, the browser connection that has been reading its head longest, if for
  // `minimumMs` at least; false when there is none.
  bool CloseOldestReadingHeadLocked(std::uint32_t minimumMs);

  mutable std::mutex lock_;
  std::vector<CSTSocket*> browsers_;  // in accept order (CSTSocket::AcceptOrder)
  std::unordered_map<std::string, std::size_t> perMachine_;
  std::size_t closedForRoom_ = 0;  // of browsers_
  // Machines whose connections were all still open at the last look, none gone since.
  std::unordered_set<std::string> fullyOpen_;
  std::unordered_set<CSTSocket*> upstreams_;
  bool closing_ = false;
};
