// What the gateway answers by itself: the routes it serves alone (its status page, the
// no-access page the operator may replace, special responses with the account tokens filled in,
// its refusals), the error pages the other routes send, and the header block of a served file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/wwwsocket/Outcome.h"
#include "service/wwwsocket/RequestRoute.h"

class GatewayServer;
class WWWSocket;

class ResponsePages {
 public:
  explicit ResponsePages(WWWSocket& browser);

  // The routes the gateway answers alone: kStatus, kNoAccess, kHeadTooLarge, kBadRequest,
  // kLinkDown, kSpecial (its page file given), kTunnelRefused; the refusal the route is.
  Outcome Serve(Route route, const std::string& specialFile);

  // Each page is sent as the request's answer, and returned as the gateway's own answer (how the
  // browser took it changes nothing). SendPage: the page behind a header block with the status
  // (403: "HTTP/1.0 403 Forbidden"), Content-Type text/html, Content-Length and Connection: close;
  // to a HEAD the header block alone.
  Outcome SendPage(int status, std::string_view body, std::string_view contentType = "text/html");
  // The refusal of a request the gateway cannot parse (400), of a head past Host\maxHeaderBytes
  // (431), and of a tunnel to a port that is not listed (403).
  Outcome SendBadRequestPage();
  Outcome SendHeadTooLargePage();
  Outcome SendTunnelRefusedPage();
  Outcome SendResourcePage(unsigned stringId);
  // The 502 page for an answer in transfer codings the browser cannot read, which it names.
  Outcome SendUnreadableCodingPage(std::string_view codings);
  Outcome SendNoAccessPage();
  Outcome SendSpecialResponse(const std::string& path);
  // The status page or the metrics to a permitted peer; the no-access page to any other.
  Outcome ServeStatus();
  std::string ApplyTemplate(std::string text) const;
  static std::string ReplaceToken(std::string_view text, std::string_view name, std::string_view value);
  // A negative length (not known in advance) leaves Content-Length out.
  static std::string BuildFileHeaders(std::string_view fileName, std::int64_t length);
  // False when the send failed.
  bool SendFileHeaders(std::string_view fileName, std::int64_t length);
  static std::string GetContentType(std::string_view fileName);

 private:
  WWWSocket& browser_;
  GatewayServer* server_;
};
