// What a browser connection tells of its request once served (the access log's record, the
// status page's line) and while it runs (the status page's open browsers).
#include <cstdlib>

#include "common/Text.h"
#include "common/Time.h"
#include "service/accesslog/AccessLog.h"
#include "service/gateway/GatewayServer.h"
#include "service/wwwsocket/WWWSocket.h"
#include "settings/SettingsTable.h"

namespace {

// Why the gateway refused a request of that route itself; "" when it did not.
std::string_view RefusalOf(Route route) {
  switch (route) {
    case Route::kNoAccess: return "no access";
    case Route::kHeadTooLarge: return "head too large";
    case Route::kBadRequest: return "bad request";
    case Route::kLinkDown: return "link down";
    case Route::kTunnelRefused: return "port not allowed";
    default: return "";
  }
}

bool IsTunnelRoute(Route route) { return route == Route::kTunnel || route == Route::kProxyTunnel; }

}  // namespace

// The status line's code and the Content-Type field of an answer head; interim (1xx) heads
// are passed over.
void WWWSocket::NoteAnswer(std::string_view text) {
  if (!text.starts_with("HTTP/") || text.size() < 12) return;
  const int status = std::atoi(std::string(text.substr(9, 3)).c_str());
  if (status < 200) return;
  answerStatus_ = status;
  const std::string_view head = text.substr(0, text.find("\r\n\r\n"));
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
    if (BeginsWithIgnoringCase(line, "Content-Type:")) {
      answerType_ = MediaType(line.substr(13));
      break;
    }
  }
}

AccessRecord WWWSocket::FinishedRecord(Route route) const {
  AccessRecord r;
  r.startMs = startMs_;
  r.durationMs = static_cast<std::int64_t>(GetTickCount() - startTick_.load(std::memory_order_relaxed));
  r.client = AddressText();
  r.status = answerStatus_;
  r.bytes = BytesOut();
  r.bytesUp = BytesIn();
  r.route = RouteName(route);
  r.refusal = refusal_.empty() ? std::string(RefusalOf(route)) : refusal_;
  r.upstreamFailure = upstreamFailure_;
  r.contentType = answerType_.empty() ? "-" : answerType_;
  if (HeadParsed()) {
    r.method = head_.method;
    if (IsConnect(head_)) {
      r.url = head_.authority;
    } else if (head_.form == TargetForm::kOrigin) {
      r.url = "http://" + head_.authority + head_.pathAndQuery;
    } else {
      r.url = head_.target;
    }
  } else {
    r.method = "NONE";
    r.url = "error:invalid-request";
  }
  const bool forwarded = route == Route::kForward || route == Route::kFtp || IsTunnelRoute(route);
  if (forwarded && ownPage_ && answerStatus_ == 403 && r.refusal.empty()) r.refusal = "forbidden destination";
  // The FTP gateway writes its listings and its "no such file" as pages of its own, but they
  // tell what the server answered; only its failure pages (5xx) are the gateway's.
  const bool ownAnswer = ownPage_ && !(route == Route::kFtp && answerStatus_ < 500 && r.refusal.empty());
  if (!r.refusal.empty()) {
    r.result = route == Route::kBadRequest || route == Route::kHeadTooLarge || route == Route::kLinkDown ? "NONE"
                                                                                                         : "TCP_DENIED";
  } else if (forwarded && !ownAnswer) {
    r.result = IsTunnelRoute(route) ? "TCP_TUNNEL" : "TCP_MISS";
  } else {
    r.result = "NONE";
  }
  if (forwarded && !ownAnswer) {
    r.hierarchy = (viaProxy_ ? "FIRSTUP_PARENT/" : "DIRECT/") + upstreamHost_;
  } else {
    r.hierarchy = "HIER_NONE/-";
  }
  return r;
}

OpenBrowser WWWSocket::Describe() const {
  OpenBrowser browser;
  browser.machine = AddressText();
  {
    std::lock_guard guard(targetLock_);
    browser.target = target_;
  }
  browser.bytesDown = BytesOut();
  browser.bytesUp = BytesIn();
  browser.ageSeconds = static_cast<std::int64_t>(GetTickCount() - startTick_.load(std::memory_order_relaxed)) / 1000;
  return browser;
}
