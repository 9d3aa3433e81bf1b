// One browser connection, or one upstream connection opened for a browser's request: intake,
// classification, forwarding and tunnels, the FTP gateway and the gateway's own pages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/CSTSocket.h"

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
  // Appends the chunk just received and tells whether header block and body are complete.
  bool IsRequestComplete();
  static int GetContentLength(std::string_view headerBlock);
  // The header block split at CR LF (request line first); the body is kept apart, byte for byte.
  void SplitRequestLines(std::vector<std::string>& lines) const;
  static std::optional<std::size_t> FindHeader(const std::vector<std::string>& lines, unsigned nameId);
  static std::string GetHeaderValue(const std::vector<std::string>& lines, std::size_t position,
                                    unsigned nameId);
  std::string GetRequestHost(const std::vector<std::string>& lines, std::uint16_t& explicitPort,
                             std::uint16_t& schemePort) const;
  std::string GetHostFromRequestLine(std::uint16_t& explicitPort, std::uint16_t& schemePort) const;
  void GetSchemePort(std::string_view scheme, std::uint16_t& schemePort) const;
  bool SendText(std::string_view text);
  bool SendToPeer(const char* bytes, int length, bool watched);
  bool ForwardRequest();
  bool RelayToPeer();

  // --- Upstream forwarding ---
  bool OpenUpstream(bool& tunnel, bool& ftp, std::string& host, bool blocking);
  bool PrepareDirectRequest(const std::string& host, std::uint16_t& explicitPort, std::uint16_t& schemePort);
  void RewriteRequestLine(std::vector<std::string>& lines, std::uint16_t& explicitPort,
                          std::uint16_t& schemePort) const;
  static void ParseRequestLine(const std::vector<std::string>& lines, std::string& method,
                               std::string& uri, std::string& version);
  static void SplitQuery(std::string_view uri, std::string& path, std::string& query);
  static void EnsureHostHeader(std::vector<std::string>& lines, const std::string& host,
                               std::uint16_t explicitPort);
  // Writes the request text from the header lines (dropping "Proxy-" lines and putting the close
  // headers in), then the body unchanged.
  void RebuildRequest(const std::vector<std::string>& lines);
  // Relays both ways until either side ends. `acknowledge` sends the gateway's own
  // "HTTP/1.0 200 OK" first; a CONNECT through the upstream proxy gets the proxy's answer instead.
  bool RunTunnel(bool acknowledge = true);
  static void TunnelRelayThread(WWWSocket* upstream);

  // --- FTP gateway ---
  bool ServeFtpRequest(const std::string& host);
  std::string GetRequestUri() const;
  bool ServeFtpPath(FtpConnection& connection, const std::string& uri, const std::string& host);
  bool SendFtpFile(FtpConnection& connection, const std::string& fileName, const FtpEntry* entry);
  bool SendFtpListing(const std::string& uri, const std::vector<FtpEntry>& entries, const std::string& host);
  static std::string DecodeUrl(std::string_view text);
  static int HexValue(std::string_view text);

  // --- The gateway's own pages ---
  // Sends a page of the gateway behind a header block with the given status line
  // ("HTTP/1.0 403 Forbidden"), Content-Type text/html, Content-Length and Connection: close.
  bool SendPage(std::string_view statusLine, std::string_view body);
  bool SendResourcePage(unsigned stringId);
  bool SendNoAccessPage();
  bool SendSpecialResponse(const std::string& path);
  std::string ApplyTemplate(std::string text) const;
  static std::string ReplaceToken(std::string_view text, std::string_view name, std::string_view value);
  static std::string BuildFileHeaders(std::string_view fileName, long length);
  bool SendFileHeaders(std::string_view fileName, long length);
  static std::string GetContentType(std::string_view fileName);

  // The request as received (and, after preparation, as it is forwarded).
  const std::string& RequestText() const { return request_; }
  // Takes the text as if it had been received (tests, and callers that build a request).
  void SetRequestText(std::string text);
  WWWSocket* Peer() const { return peer_; }
  GatewayServer* Server() const { return server_; }

 private:
  bool ReadRequest();
  void Classify();
  void RelayAnswer();
  bool IsConnectRequest() const;

  GatewayServer* server_;
  std::string request_;
  std::vector<std::string> lines_;
  WWWSocket* peer_ = nullptr;
  std::unique_ptr<WWWSocket> upstream_;  // a browser connection owns its upstream peer
  std::size_t headerEnd_ = std::string::npos;  // offset of the blank line's CR LF CR LF
  std::int64_t contentLength_ = 0;             // of the header block, once it is complete
  bool viaProxy_ = false;                      // the upstream is the upstream proxy
};
