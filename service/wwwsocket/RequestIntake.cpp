// A browser connection from accept to close: the access pre-check and the link on demand at
// accept, then on the connection's own thread the reading of one request, its parsing and its
// classification.
#include <algorithm>
#include <cctype>

#include "common/Text.h"
#include "common/ResourceString.h"
#include "platform/wintypes.h"
#include "resources/StringIds.h"
#include "service/gateway/GatewayServer.h"
#include "service/settings/Settings.h"
#include "service/wwwsocket/WWWSocket.h"

namespace {

constexpr unsigned kHostHeaderId = 1018;        // "Host:"
constexpr unsigned kContentLengthId = 1052;     // "Content-Length"
constexpr unsigned kLinkDownPageId = 1037;      // "Failed to connect"
constexpr unsigned kUpstreamFailedPageId = 1042;

constexpr std::string_view kBlankLine = "\r\n\r\n";

}  // namespace

WWWSocket::WWWSocket(GatewayServer* server, bool perConnectionThread)
    : CSTSocket(server, perConnectionThread), server_(server) {}

WWWSocket::~WWWSocket() = default;

std::unique_ptr<CSTSocket> WWWSocket::AcceptConnection() {
  std::unique_ptr<CSTSocket> endpoint = CSTSocket::AcceptConnection();
  if (!endpoint) return nullptr;
  // The link comes up for an admitted machine before its worker thread exists.
  if (server_->IsAllowed(endpoint->AddressText())) server_->ConnectOnDemand();
  return endpoint;
}

bool WWWSocket::ServeConnection() {
  CSTSocket::ServeConnection();
  if (ReadRequest()) Classify();
  server_->RemoveConnection(this);
  // The upstream peer goes first; the worker thread then destroys this connection.
  upstream_.reset();
  peer_ = nullptr;
  return true;
}

unsigned WWWSocket::GetDefaultPort(bool outgoing, unsigned port) {
  if (outgoing) {
    if (port != 0) return port;
    return static_cast<unsigned>(ReadSettingInt("Connection", "wwwServerPort", 80));
  }
  return static_cast<unsigned>(ReadSettingInt("Connection", "wwwClientPort", 8080));
}

bool WWWSocket::ReceiveOutgoing(int& count) { return ReceiveIntoBuffer(count) && count > 0; }

bool WWWSocket::ReceiveIncoming(int& count) { return ReceiveIntoBuffer(count) && count > 0; }

// Reads until the request is complete. A browser that closes, a failed receive, a request that
// takes longer than Host\requestSeconds or a header block larger than Host\maxHeaderBytes ends
// the connection without an answer.
bool WWWSocket::ReadRequest() {
  const std::int64_t limitMs = static_cast<std::int64_t>(ReadSettingInt("Host", "requestSeconds", 60)) * 1000;
  const std::int64_t maxHeaderBytes = ReadSettingInt("Host", "maxHeaderBytes", 65536);
  const DWORD start = GetTickCount();
  for (;;) {
    const std::int64_t left = limitMs - static_cast<std::int64_t>(GetTickCount() - start);
    if (left <= 0 || WaitReadable(static_cast<DWORD>(left)) <= 0) return false;
    int count = 0;
    if (!ReceiveChunk(count, false)) return false;
    if (IsRequestComplete()) return true;
    const std::size_t headerBytes = headerEnd_ == std::string::npos ? request_.size() : headerEnd_;
    if (static_cast<std::int64_t>(headerBytes) > maxHeaderBytes) return false;
  }
}

void WWWSocket::Classify() {
  if (!server_->IsAllowed(AddressText())) {
    SendNoAccessPage();
    return;
  }
  if (!server_->IsLinkUp()) {
    SendResourcePage(kLinkDownPageId);
    return;
  }
  std::string responseFile;
  if (server_->FindSpecialRequest(request_, responseFile)) {
    SendSpecialResponse(responseFile);
    return;
  }
  bool tunnel = false;
  bool ftp = false;
  std::string host;
  if (!OpenUpstream(tunnel, ftp, host, true)) {
    // A destination the gateway refuses (itself, this machine's loopback) gets a page of its own.
    SendResourcePage(WSAGetLastError() == WSAEACCES ? ServiceString::kForbiddenTargetPage : kUpstreamFailedPageId);
    return;
  }
  if (tunnel) {
    RunTunnel();
  } else if (ftp) {
    ServeFtpRequest(host);
  } else {
    RelayAnswer();
  }
}

bool WWWSocket::IsRequestComplete() {
  const std::size_t before = request_.size();
  // The chunk is kept byte for byte: a body may carry NUL bytes.
  request_.append(Buffer(), static_cast<std::size_t>(std::max(ReceivedLength(), 0)));
  if (headerEnd_ == std::string::npos) {
    const std::size_t from = before >= kBlankLine.size() - 1 ? before - (kBlankLine.size() - 1) : 0;
    headerEnd_ = request_.find(kBlankLine, from);
    if (headerEnd_ == std::string::npos) return false;
    contentLength_ = GetContentLength(std::string_view(request_).substr(0, headerEnd_));
  }
  const auto bodyBytes = static_cast<std::int64_t>(request_.size() - headerEnd_ - kBlankLine.size());
  return bodyBytes >= contentLength_;
}

void WWWSocket::SetRequestText(std::string text) {
  request_ = std::move(text);
  headerEnd_ = request_.find(kBlankLine);
  contentLength_ = headerEnd_ == std::string::npos
                       ? 0
                       : GetContentLength(std::string_view(request_).substr(0, headerEnd_));
}

int WWWSocket::GetContentLength(std::string_view headerBlock) {
  const std::string name = UpperCase(LoadResourceString(kContentLengthId));
  const std::string block = UpperCase(headerBlock);
  const auto at = block.find(name);
  if (at == std::string::npos) return 0;
  const std::string_view rest = std::string_view(block).substr(at + name.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return 0;
  return static_cast<int>(std::clamp<long>(DecimalAt(rest.substr(colon + 1)), -2147483647L, 2147483647L));
}

void WWWSocket::SplitRequestLines(std::vector<std::string>& lines) const {
  lines.clear();
  // Only the header block is split into lines; the body stays apart, untouched.
  std::string_view text(request_);
  if (headerEnd_ != std::string::npos) text = text.substr(0, headerEnd_ + 2);
  while (!text.empty()) {
    const auto end = text.find("\r\n");
    if (end == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
}

std::optional<std::size_t> WWWSocket::FindHeader(const std::vector<std::string>& lines, unsigned nameId) {
  const std::string name = LoadResourceString(nameId);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.size() >= name.size() && EqualsIgnoringCase(std::string_view(line).substr(0, name.size()), name)) {
      return i;
    }
  }
  return std::nullopt;
}

std::string WWWSocket::GetHeaderValue(const std::vector<std::string>& lines, std::size_t position,
                                      unsigned nameId) {
  const std::string name = LoadResourceString(nameId);
  return std::string(Trim(std::string_view(lines.at(position)).substr(name.size())));
}

std::string WWWSocket::GetRequestHost(const std::vector<std::string>& lines, std::uint16_t& explicitPort,
                                      std::uint16_t& schemePort) const {
  const auto hostLine = FindHeader(lines, kHostHeaderId);
  if (!hostLine) return GetHostFromRequestLine(explicitPort, schemePort);
  const std::string value = GetHeaderValue(lines, *hostLine, kHostHeaderId);
  const auto colon = value.find(':');
  if (colon == std::string::npos) return value;
  explicitPort = static_cast<std::uint16_t>(DecimalAt(std::string_view(value).substr(colon + 1)));
  return value.substr(0, colon);
}

std::string WWWSocket::GetHostFromRequestLine(std::uint16_t& explicitPort, std::uint16_t& schemePort) const {
  // Only the request line names the target: a "//" further down (a Referer, a body) must not.
  std::string_view text(request_);
  text = text.substr(0, text.find("\r\n"));
  if (text.empty()) return {};
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return {};
  text.remove_prefix(space + 1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);

  const auto slashes = text.find("//");
  if (slashes != std::string_view::npos) {
    GetSchemePort(text.substr(0, slashes), schemePort);
    text.remove_prefix(slashes + 2);
  }
  text = text.substr(0, text.find_first_of(" \t"));
  // Only the host part can name a port: a ':' in the path or query ("File:12.png") does not.
  const std::string_view hostPart = text.substr(0, text.find_first_of("/?#"));
  const auto colon = hostPart.find(':');
  if (colon != std::string_view::npos) {
    explicitPort = static_cast<std::uint16_t>(DecimalAt(hostPart.substr(colon + 1)));
  }
  return std::string(text.substr(0, text.find_first_of(" \t/\\:?#")));
}

void WWWSocket::GetSchemePort(std::string_view scheme, std::uint16_t& schemePort) const {
  if (scheme.empty()) return;
  static constexpr struct {
    unsigned id;
    std::uint16_t port;
  } kBuiltIn[] = {{1036, 80}, {1043, 443}, {1039, 21}, {1044, 70}, {1045, 1080}};
  for (const auto& entry : kBuiltIn) {
    if (EqualsIgnoringCase(scheme, LoadResourceString(entry.id))) {
      schemePort = entry.port;
      return;
    }
  }
  if (server_ != nullptr) server_->FindSchemePort(scheme, schemePort);
}

bool WWWSocket::SendText(std::string_view text) {
  return SendAll(text.data(), static_cast<int>(text.size()), false);
}

bool WWWSocket::SendToPeer(const char* bytes, int length, bool watched) {
  return peer_ != nullptr && peer_->SendAll(bytes, length, watched);
}

bool WWWSocket::ForwardRequest() {
  // Large request bodies go in pieces that fit the send's int length.
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0; at < request_.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, request_.size() - at);
    if (!SendToPeer(request_.data() + at, static_cast<int>(n), true)) return false;
  }
  return true;
}

bool WWWSocket::RelayToPeer() { return SendToPeer(Buffer(), ReceivedLength(), false); }
