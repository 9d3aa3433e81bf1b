// What a browser connection tells of its request once served (the access log's record, the
// status page's line) and while it runs (the status page's open browsers).
#include "common/Text.h"
#include "common/Time.h"
#include "service/accesslog/AccessLog.h"
#include "service/gateway/GatewayServer.h"
#include "service/wwwsocket/WWWSocket.h"
#include "settings/SettingsTable.h"

void WWWSocket::FillRecord(Route route, Outcome outcome, AccessRecord& r) const {
  r.startMs = startMs_;
  r.durationMs = static_cast<std::int64_t>(GetTickCount() - startTick_.load(std::memory_order_relaxed));
  r.client = AddressText();
  r.bytes = BytesOut();
  r.bytesUp = BytesIn();
  r.route = RouteName(route);
  r.outcome = std::move(outcome);
  if (HeadParsed()) {
    r.method = head_.method;
    if (IsConnect(head_)) {
      r.url = head_.authority;
    } else if (head_.form == TargetForm::kOrigin) {
      r.url = "http://";
      r.url += head_.authority;
      r.url += head_.pathAndQuery;
    } else {
      r.url = head_.target;
    }
  } else {
    r.method = "NONE";
    r.url = "error:invalid-request";
  }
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
