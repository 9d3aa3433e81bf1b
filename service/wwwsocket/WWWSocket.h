// One browser connection, from its accepted socket to its close, with its parsed request: the
// reading of the head, the route, the upstream the route needs, and the one close. The route's
// handler serves the request: UpstreamForwarding (forward), Tunnel, FtpGateway or ResponsePages
// (the gateway's own pages). The upstream end is a plain socket it owns. The browser listener is
// one too, for its accept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/CSTSocket.h"
#include "net/DestinationCheck.h"
#include "service/accesslog/AccessRecord.h"
#include "service/gateway/RequestSettings.h"
#include "service/status/StatusSnapshot.h"
#include "service/wwwsocket/Outcome.h"
#include "service/wwwsocket/RequestHead.h"
#include "service/wwwsocket/RequestRoute.h"

class GatewayServer;

class WWWSocket : public CSTSocket {
 public:
  WWWSocket(GatewayServer* server, bool perConnectionThread);
  ~WWWSocket() override;

  // The whole request on the connection's own thread: read the head, decide the route, serve it
  // by the route's handler, drop what is left of an unread body, close.
  bool ServeConnection() override;
  // The browser listener's port (Connection\wwwClientPort).
  unsigned GetDefaultPort(bool outgoing, unsigned port) override;

  // --- Request intake ---
  // Appends the chunk just received; true once the head's blank line is in, the head then
  // parsed (Head(), HeadParsed()).
  bool IsHeadComplete();
  // The default port of a scheme: the built-in ones, then the gateway's Ports table.
  void GetSchemePort(std::string_view scheme, std::uint16_t& schemePort) const;
  bool SendText(std::string_view text);

  // --- The route ---
  // Adds to the admission and link facts what the head and the settings give: a special host
  // (its page kept for the answer), the tunnel ports, and the upstream choice (kept for
  // OpenUpstream).
  void ReadRequestFacts(RouteFacts& facts);
  // Opens what the route needs: the upstream connection (nothing for the FTP gateway, which
  // connects by itself, after the same check), with the head prepared for it. kForbidden for a
  // destination the gateway refuses, nothing connected.
  TargetResult OpenUpstream(Route route);
  // Whether Connection\tunnelPorts lists the port.
  static bool IsTunnelPort(std::uint16_t port);
  // Whether the list (as Connection\tunnelPorts holds it) names the port.
  static bool IsTunnelPort(std::uint16_t port, std::string_view listed);
  // The settings of this request: the gateway's snapshot taken at the start of ServeConnection,
  // or at the first use by a caller that drives the steps itself. Every setting the request
  // reads comes from it.
  const RequestSettings& Settings() const;

  // What has been received of the request: the head and whatever came after it in the same
  // receive.
  std::string_view RequestText() const { return request_; }
  // Takes the text as if it had been received (tests, and callers that build a request).
  void SetRequestText(std::string text);
  const RequestHead& Head() const { return head_; }
  bool HeadParsed() const { return headState_ == HeadState::kParsed; }
  // What the browser sent after its head in the receives that brought it: the body's start, or
  // a tunnel's first bytes.
  std::string_view BytesAfterHead() const;
  // The head as it goes to the upstream, once OpenUpstream has prepared it.
  std::string_view ForwardedHead() const { return forwardedHead_; }
  // The host the route goes to: the request's, or the upstream proxy's (after ReadRequestFacts).
  const std::string& UpstreamHost() const { return upstreamHost_; }
  bool ViaProxy() const { return viaProxy_; }
  // The FTP server's address as the destination check resolved it (the FTP route).
  const std::string& FtpAddress() const { return ftpAddress_; }
  std::uint16_t FtpPort() const { return ftpPort_; }
  // The upstream connection, once OpenUpstream has opened one.
  CSTSocket* Upstream() const { return upstream_.get(); }
  GatewayServer* Server() const { return server_; }
  // The memory of what the connection builds once for its request (the heads, the bytes read
  // with them, the upstream socket): an arena of the connection, let go with it, so that a request
  // allocates nothing for them one by one. Only what is bounded per request goes there.
  std::pmr::memory_resource* Arena() { return &arena_; }
  // This connection as the status page shows it; from any thread.
  OpenBrowser Describe() const;

  // The route's handler took the body on to the upstream or into a tunnel: nothing is left to
  // drop at the close.
  void NoteBodyForwarded() { bodyState_ = BodyState::kForwarded; }

 private:
  enum class HeadState {
    kReading,    // the blank line has not arrived yet
    kParsed,     // Head() holds the parsed head
    kMalformed,  // not parsable (headError_ tells why), known at its end or at the byte that rules it
                 // out: 400
    kTooLarge,   // past Host\maxHeaderBytes before its end: 431
  };
  enum class BodyState {
    kUnread,     // still with the browser: a bounded part is read and dropped before the close
    kForwarded,  // gone on to the upstream, or into a tunnel
  };

  Step ReadRequest();
  // The admission answer and the link, then ReadRequestFacts: the route of the request just read.
  Route ChooseRoute();
  // Serves the request by the route's handler: the gateway's pages, or OpenUpstream and the
  // handler of the route that goes out (the page that tells why not when it fails).
  Outcome ServeRoute(Route route);
  // Reads and drops what is left of the request body (bounded in bytes and time).
  void DiscardBody();
  // Reads and drops what is left of a head past its limit, up to its blank line (bounded in
  // bytes and time), so that the close does not reset the connection under the 431 page.
  void DrainOversizedHead();
  // Looks for the head's end in the text received, from `from` on.
  void ScanHead(std::size_t from);
  // Parses the head that ends at that offset of the request text.
  void TakeHead(std::size_t headEnd);
  // The request asks the gateway's own port for itself (Host: the address connected to).
  bool AsksTheGateway() const;
  // The access-log record of the request just served by that route, written over `r` (whose
  // texts keep their room).
  void FillRecord(Route route, Outcome outcome, AccessRecord& r) const;

  // The arena's first block, taken from the heap at its first use (when the head's first bytes
  // arrive: an idle connection holds none). A browser's head, the answer's and the upstream socket
  // fit in it with room to spare; a larger request takes more.
  static constexpr std::size_t kArenaBytes = 24576;
  // Destroys an object the arena holds (its memory goes with the arena).
  struct ArenaDelete {
    std::pmr::memory_resource* arena;
    template <class T>
    void operator()(T* object) const {
      std::pmr::polymorphic_allocator<T>(arena).delete_object(object);
    }
  };

  GatewayServer* server_;
  mutable std::shared_ptr<const RequestSettings> settings_;
  std::pmr::monotonic_buffer_resource arena_{kArenaBytes};
  std::pmr::string request_{&arena_};
  RequestHead head_{&arena_};
  HeadState headState_ = HeadState::kReading;
  std::string headError_;  // why the head did not parse
  BodyState bodyState_ = BodyState::kUnread;
  std::string specialFile_;  // the page of a special request
  // The upstream choice: the request's host and port, or the upstream proxy's.
  std::string upstreamHost_;
  std::uint16_t upstreamPort_ = 0;
  bool viaProxy_ = false;
  std::string ftpAddress_;  // the FTP server's address, as checked
  std::uint16_t ftpPort_ = 0;
  std::pmr::string forwardedHead_{&arena_};
  std::unique_ptr<CSTSocket, ArenaDelete> upstream_{nullptr, ArenaDelete{&arena_}};
  // What the access log and the status page tell of the request.
  std::int64_t startMs_ = 0;                      // wall clock, when the connection was taken
  std::atomic<DWORD> startTick_{GetTickCount()};  // read by the status page's thread
  mutable std::mutex targetLock_;
  std::string target_;  // host:port, once the route is known; guarded by targetLock_
};
