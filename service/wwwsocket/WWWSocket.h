// One browser connection, or one upstream connection opened for a browser's request: intake,
// classification, forwarding and tunnels, the FTP gateway and the gateway's own pages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/CSTSocket.h"
#include "service/wwwsocket/AnswerHead.h"
#include "service/wwwsocket/RequestHead.h"

class GatewayServer;
struct FtpEntry;
class FtpConnection;

class WWWSocket : public CSTSocket {
 public:
  WWWSocket(GatewayServer* server, bool perConnectionThread);
  ~WWWSocket() override;

  bool ServeConnection() override;
  std::unique_ptr<CSTSocket> AcceptConnection() override;
  unsigned GetDefaultPort(bool outgoing, unsigned port) override;
  bool ReceiveOutgoing(int& count) override;
  bool ReceiveIncoming(int& count) override;

  // --- Request intake ---
  // Appends the chunk just received; true once the head's blank line is in, the head then
  // parsed (Head(), HeadParsed()).
  bool IsHeadComplete();
  // The default port of a scheme: the built-in ones, then the gateway's Ports table.
  void GetSchemePort(std::string_view scheme, std::uint16_t& schemePort) const;
  bool SendText(std::string_view text);
  bool SendToPeer(const char* bytes, int length, bool watched);
  // Sends the prepared head to the upstream, then the body as it arrives from the browser, up
  // to its end and not a byte further. False when the browser's side failed (it went away, its
  // body stalled or its chunked coding is broken): the request then ends without an answer.
  bool ForwardRequest();
  bool RelayToPeer();

  // --- Upstream forwarding ---
  bool OpenUpstream(bool& tunnel, bool& ftp, std::string& host, bool blocking);
  // Relays both ways until either side ends; what the browser sent after its head goes first.
  // `acknowledge` sends the gateway's own "HTTP/1.0 200 OK" first; a CONNECT through the
  // upstream proxy gets the proxy's answer instead.
  bool RunTunnel(bool acknowledge = true);
  static void TunnelRelayThread(WWWSocket* upstream);
  // Whether Connection\tunnelPorts lists the port.
  static bool IsTunnelPort(std::uint16_t port);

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
  // The refusal of a request the gateway cannot parse (400), and of a tunnel to a port that is
  // not listed (403).
  bool SendBadRequestPage();
  bool SendTunnelRefusedPage();
  bool SendResourcePage(unsigned stringId);
  bool SendNoAccessPage();
  bool SendSpecialResponse(const std::string& path);
  std::string ApplyTemplate(std::string text) const;
  static std::string ReplaceToken(std::string_view text, std::string_view name, std::string_view value);
  static std::string BuildFileHeaders(std::string_view fileName, std::int64_t length);
  bool SendFileHeaders(std::string_view fileName, std::int64_t length);
  static std::string GetContentType(std::string_view fileName);

  // What has been received of the request: the head and whatever came after it in the same
  // receive.
  const std::string& RequestText() const { return request_; }
  // Takes the text as if it had been received (tests, and callers that build a request).
  void SetRequestText(std::string text);
  const RequestHead& Head() const { return head_; }
  bool HeadParsed() const { return headParsed_; }
  // The head as it goes to the upstream, once OpenUpstream has prepared it.
  const std::string& ForwardedHead() const { return forwardedHead_; }
  WWWSocket* Peer() const { return peer_; }
  GatewayServer* Server() const { return server_; }

 private:
  bool ReadRequest();
  void Classify();
  void RelayAnswer();
  // The rest of an answer body of known length (`left` bytes) or one that ends at the server's
  // close, in large blocks. False when it was cut short.
  bool RelayPlainBody(BodyFraming framing, std::int64_t left);
  // Reads the upstream's answer head (interim answers relayed or dropped on the way); false
  // when it is cut short, malformed or too large. `rest` gets what came after the head.
  bool ReadAnswerHead(AnswerHead& answer, std::string& rest);
  // Ends the browser's connection with a reset, so that a cut answer never looks complete.
  void AbortBrowser();
  // Reads and drops what is left of the request body (bounded in bytes and time).
  void DiscardBody();
  std::string_view BytesAfterHead() const;
  // Parses the head that ends at that offset of the request text.
  void TakeHead(std::size_t headEnd);

  GatewayServer* server_;
  std::string request_;
  RequestHead head_;
  bool headComplete_ = false;
  bool headParsed_ = false;
  std::string headError_;  // why the head did not parse
  std::string forwardedHead_;
  bool sentContinue_ = false;  // the gateway answered "Expect: 100-continue" itself
  bool bodyTaken_ = false;     // the body went on to the upstream (or a tunnel took the bytes)
  WWWSocket* peer_ = nullptr;
  std::unique_ptr<WWWSocket> upstream_;  // a browser connection owns its upstream peer
  bool viaProxy_ = false;                // the upstream is the upstream proxy
  std::string ftpAddress_;               // the FTP server's address, as checked
};
