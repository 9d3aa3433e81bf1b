// Every socket a worker may block on while it serves a browser: the browser connections from
// their accept to their end, and the upstream connections from their connect to their
// destruction. The gateway's end closes them all at once and refuses any added after that, so a
// worker finds each of its sockets closed, whatever call it makes next, and leaves.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>
#include <unordered_set>

class CSTSocket;

class InFlightSockets {
 public:
  // False once CloseAll has run: the caller must not use the socket (it is closed here).
  bool AddBrowser(CSTSocket* socket);
  bool AddUpstream(CSTSocket* socket);
  void Remove(CSTSocket* socket);
  std::size_t BrowserCount() const;
  // The browser connections from one address (compared without case).
  std::size_t BrowserCount(std::string_view address) const;
  // Closes every socket listed, and from now on every one added.
  void CloseAll();

 private:
  bool Add(CSTSocket* socket, bool browser);

  mutable std::mutex lock_;
  std::unordered_set<CSTSocket*> sockets_;
  std::unordered_set<CSTSocket*> browsers_;
  bool closing_ = false;
};
