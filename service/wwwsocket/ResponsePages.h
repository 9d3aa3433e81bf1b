// What the gateway answers by itself: the routes it serves alone (its status page, the
// no-access page the operator may replace, special responses with the account tokens filled in,
// its refusals), the error pages the other routes send, and the header block of a served file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/wwwsocket/RequestRoute.h"

class GatewayServer;
class WWWSocket;

class ResponsePages {
 public:
  explicit ResponsePages(WWWSocket& browser);

  // The routes the gateway answers alone: kStatus, kNoAccess, kHeadTooLarge, kBadRequest,
  // kLinkDown, kSpecial (its page file given), kTunnelRefused.
  void Serve(Route route, const std::string& specialFile);

  // Sends a page of the gateway behind a header block with the given status line
  // ("HTTP/1.0 403 Forbidden"), Content-Type text/html, Content-Length and Connection: close;
  // to a HEAD the header block alone.
  bool SendPage(std::string_view statusLine, std::string_view body, std::string_view contentType = "text/html");
  // The refusal of a request the gateway cannot parse (400), of a head past Host\maxHeaderBytes
  // (431), and of a tunnel to a port that is not listed (403).
  bool SendBadRequestPage();
  bool SendHeadTooLargePage();
  bool SendTunnelRefusedPage();
  bool SendResourcePage(unsigned stringId);
  // The 502 page for an answer in transfer codings the browser cannot read, which it names.
  bool SendUnreadableCodingPage(std::string_view codings);
  bool SendNoAccessPage();
  bool SendSpecialResponse(const std::string& path);
  // The status page or the metrics to a permitted peer; the no-access page to any other.
  void ServeStatus();
  std::string ApplyTemplate(std::string text) const;
  static std::string ReplaceToken(std::string_view text, std::string_view name, std::string_view value);
  // A negative length (not known in advance) leaves Content-Length out.
  static std::string BuildFileHeaders(std::string_view fileName, std::int64_t length);
  bool SendFileHeaders(std::string_view fileName, std::int64_t length);
  static std::string GetContentType(std::string_view fileName);

 private:
  WWWSocket& browser_;
  GatewayServer* server_;
};
