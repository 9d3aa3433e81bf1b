// One browser connection, from its accepted socket to its close: the reading of the request,
// its route, and serving it by that route: the gateway's own pages, forwarding with the relay
// of the answer, tunnels, the FTP gateway. The upstream end is a plain socket it owns. The
// browser listener is one too, for its accept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/CSTSocket.h"
#include "service/accesslog/AccessRecord.h"
#include "service/gateway/RequestSettings.h"
#include "service/status/StatusSnapshot.h"
#include "service/wwwsocket/AnswerHead.h"
#include "service/wwwsocket/RequestHead.h"
#include "service/wwwsocket/RequestRoute.h"

class GatewayServer;
struct FtpEntry;
class FtpConnection;

class WWWSocket : public CSTSocket {
 public:
  WWWSocket(GatewayServer* server, bool perConnectionThread);
  ~WWWSocket() override;

  // The whole request on the connection's own thread: read the head, decide the route, serve it
  // by a switch on the route, drop what is left of an unread body, close.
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
  // connects by itself, after the same check), with the head prepared for it. kError with
  // WSAEACCES in the last error for a destination the gateway refuses.
  Step OpenUpstream(Route route);

  // --- Upstream forwarding ---
  // Sends the prepared head to the upstream, then the body as it arrives from the browser, up
  // to its end and not a byte further. kDeclined when the server stopped reading (its answer may
  // still tell why); kError when the browser's side failed (it went away, its body stalled or its
  // chunked coding is broken): the request then ends without an answer.
  Step ForwardRequest();
  // Relays both ways until either side ends; what the browser sent after its head goes first.
  // `acknowledge` sends the gateway's own "HTTP/1.0 200 OK" first; a CONNECT through the
  // upstream proxy gets the proxy's answer instead.
  Step RunTunnel(bool acknowledge = true);
  // Whether Connection\tunnelPorts lists the port.
  static bool IsTunnelPort(std::uint16_t port);
  // Whether the list (as Connection\tunnelPorts holds it) names the port.
  static bool IsTunnelPort(std::uint16_t port, std::string_view listed);
  // The settings of this request, read once: at the start of ServeConnection, or at the first
  // use by a caller that drives the steps itself.
  const RequestSettings& Settings();

  // --- FTP gateway ---
  bool ServeFtpRequest(const std::string& host);
  bool ServeFtpPath(FtpConnection& connection, const std::string& uri, const std::string& host);
  bool SendFtpFile(FtpConnection& connection, const std::string& fileName, const FtpEntry* entry);
  bool SendFtpListing(const std::string& uri, const std::vector<FtpEntry>& entries, const std::string& host);
  static std::string DecodeUrl(std::string_view text);
  static int HexValue(std::string_view text);

  // --- The gateway's own pages ---
  // Sends a page of the gateway behind a header block with the given status line
  // ("HTTP/1.0 403 Forbidden"), Content-Type text/html, Content-Length and Connection: close.
  bool SendPage(std::string_view statusLine, std::string_view body, std::string_view contentType = "text/html");
  // The refusal of a request the gateway cannot parse (400), of a head past Host\maxHeaderBytes
  // (431), and of a tunnel to a port that is not listed (403).
  bool SendBadRequestPage();
  bool SendHeadTooLargePage();
  bool SendTunnelRefusedPage();
  bool SendResourcePage(unsigned stringId);
  bool SendNoAccessPage();
  bool SendSpecialResponse(const std::string& path);
  std::string ApplyTemplate(std::string text) const;
  static std::string ReplaceToken(std::string_view text, std::string_view name, std::string_view value);
  // A negative length (not known in advance) leaves Content-Length out.
  static std::string BuildFileHeaders(std::string_view fileName, std::int64_t length);
  bool SendFileHeaders(std::string_view fileName, std::int64_t length);
  static std::string GetContentType(std::string_view fileName);

  // What has been received of the request: the head and whatever came after it in the same
  // receive.
  const std::string& RequestText() const { return request_; }
  // Takes the text as if it had been received (tests, and callers that build a request).
  void SetRequestText(std::string text);
  const RequestHead& Head() const { return head_; }
  bool HeadParsed() const { return headState_ == HeadState::kParsed; }
  // The head as it goes to the upstream, once OpenUpstream has prepared it.
  const std::string& ForwardedHead() const { return forwardedHead_; }
  // The host the route goes to: the request's, or the upstream proxy's (after ReadRequestFacts).
  const std::string& UpstreamHost() const { return upstreamHost_; }
  // The upstream connection, once OpenUpstream has opened one.
  CSTSocket* Upstream() const { return upstream_.get(); }
  GatewayServer* Server() const { return server_; }
  // This connection as the status page shows it; from any thread.
  OpenBrowser Describe() const;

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
    kContinued,  // forwarded after the gateway's own "100 Continue", so the server's is dropped
  };

  Step ReadRequest();
  // The admission answer and the link, then ReadRequestFacts: the route of the request just read.
  Route ChooseRoute();
  // OpenUpstream, or the page that tells the browser why not (kError then).
  Step ConnectUpstream(Route route);
  // ForwardRequest, then the relay of the server's answer.
  Step ForwardAndRelay();
  // A CONNECT through the upstream proxy: the CONNECT goes on, then the tunnel.
  Step RunProxyTunnel();
  // The relay thread's half of a tunnel: upstream to browser.
  void RelayToBrowser(CSTSocket& upstream);
  // The answer body behind the head just sent: kDeclined when the browser went, kError when the
  // answer was cut short or badly framed.
  Step RelayAnswerBody(const AnswerHead& answer, std::string head, std::string_view pending);
  // The rest of an answer body of known length (`left` bytes) or one that ends at the server's
  // close, in large blocks.
  Step RelayPlainBody(BodyFraming framing, std::int64_t left);
  // Reads the upstream's answer head (interim answers relayed or dropped on the way); kError
  // when it is cut short, malformed or too large. `rest` gets what came after the head.
  Step ReadAnswerHead(AnswerHead& answer, std::string& rest);
  // Reads and drops what is left of the request body (bounded in bytes and time).
  void DiscardBody();
  // Reads and drops what is left of a head past its limit, up to its blank line (bounded in
  // bytes and time), so that the close does not reset the connection under the 431 page.
  void DrainOversizedHead();
  // Looks for the head's end in the text received, from `from` on.
  void ScanHead(std::size_t from);
  std::string_view BytesAfterHead() const;
  // Parses the head that ends at that offset of the request text.
  void TakeHead(std::size_t headEnd);
  // The status page or the metrics to a permitted peer; the no-access page to any other.
  void ServeStatus();
  // The request asks the gateway's own port for itself (Host: the address connected to).
  bool AsksTheGateway() const;
  // Notes the status and content type of the first final answer head the browser gets.
  void NoteAnswer(std::string_view text);
  // The access-log record of the request just served by that route.
  AccessRecord FinishedRecord(Route route) const;

  GatewayServer* server_;
  std::optional<RequestSettings> settings_;
  std::string request_;
  RequestHead head_;
  HeadState headState_ = HeadState::kReading;
  std::string headError_;  // why the head did not parse
  BodyState bodyState_ = BodyState::kUnread;
  std::string specialFile_;  // the page of a special request
  // The upstream choice: the request's host and port, or the upstream proxy's.
  std::string upstreamHost_;
  std::uint16_t upstreamPort_ = 0;
  bool viaProxy_ = false;
  std::string ftpAddress_;  // the FTP server's address, as checked
  std::string forwardedHead_;
  std::unique_ptr<CSTSocket> upstream_;
  // What the access log and the status page tell of the request.
  std::int64_t startMs_ = 0;                      // wall clock, when the connection was taken
  std::atomic<DWORD> startTick_{GetTickCount()};  // read by the status page's thread
  int answerStatus_ = 0;                          // of the first final answer head sent to the browser
  std::string answerType_;
  bool ownPage_ = false;  // that answer was a page of the gateway's own
  std::string refusal_;   // why the gateway refused the request, when it did
  mutable std::mutex targetLock_;
  std::string target_;  // host:port, once the route is known; guarded by targetLock_
};
