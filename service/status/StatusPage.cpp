/*
 * Turns a StatusSnapshot into text in two forms: an HTML page for people and Prometheus' text
 * format for scrapers. Both renderers only read the snapshot and append to one string from top to
 * bottom, so the order of the statements is the order of the output. The small helpers format
 * durations, sizes and times for the page, and escape or reshape words for metric labels. Row and
 * Head insert their cells as they get them, so escaping is the job of whoever builds a cell.
 */
#include "service/status/StatusPage.h"

#include <cstdio>

#include "common/Text.h"
#include "common/Time.h"
#include "service/wwwsocket/FtpListing.h"

namespace {

// The class names are tied to the markup below: "up", "down" and "dialling" are link state words
// used directly as classes, "n" is set by Row for numeric cells, and "url" marks the second line
// of a request. Rename them in both places.
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:0.6em;color:#1b2633;background:#fafafa}"
    "h1{font-size:1.3em;margin:0.2em 0}h2{font-size:1.05em;margin:1em 0 0.3em;border-bottom:1px solid #ccd}"
    "table{border-collapse:collapse;font-size:0.9em}td,th{padding:0.2em 0.6em;text-align:left;"
    "border-bottom:1px solid #e3e6ea;white-space:nowrap}th{background:#eef1f5}td.n{text-align:right}"
    ".wrap{overflow-x:auto}.up{color:#1f6b43;font-weight:bold}.down{color:#9a241b;font-weight:bold}"
    ".dialling{color:#a66b00;font-weight:bold}td.url{white-space:normal;word-break:break-all;color:#445;"
    "padding-left:1.6em;font-size:0.85em;max-width:40em}"
    "p.meta{color:#556;font-size:0.85em}";

// Shows the two largest units and drops the rest without rounding: 90061 gives "1d 1h", 3725 gives
// "1h 02m" and 59 gives "0m 59s". A negative span shows as zero.
std::string Duration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[48];
  if (seconds >= 86400) {
    std::snprintf(text, sizeof text, "%lldd %lldh", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds / 3600 % 24));
  } else if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lldh %02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
  } else {
    std::snprintf(text, sizeof text, "%lldm %02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

// A larger unit starts only at ten of it, so small sizes keep their precision: 10239 stays "10239
// B", while 10240 becomes "10.0 KiB".
std::string Bytes(std::int64_t bytes) {
  char text[48];
  if (bytes >= 10 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  } else if (bytes >= 10 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  }
  return text;
}

// Zero or a negative time means there is no time to show, and gives a dash instead of a date
// around 1970.
std::string When(std::int64_t seconds) { return seconds <= 0 ? "-" : Time(seconds).Format("%Y-%m-%d %H:%M:%S"); }

// Cells go in as markup, which lets the link state pass a span; text from elsewhere must be
// escaped by the caller. The flags in `numeric` pair with the cells by position and right-align
// them. The list may be shorter than the cells or absent, and cells without a flag stay
// left-aligned.
std::string Row(std::initializer_list<std::string> cells, std::initializer_list<bool> numeric = {}) {
  std::string row = "<tr>";
  auto n = numeric.begin();
  for (const std::string& cell : cells) {
    const bool right = n != numeric.end() && *n;
    if (n != numeric.end()) ++n;
    row += right ? "<td class=\"n\">" : "<td>";
    row += cell;
    row += "</td>";
  }
  return row + "</tr>\n";
}

std::string Head(std::initializer_list<const char*> names) {
  std::string row = "<tr>";
  for (const char* name : names) row += std::string("<th>") + name + "</th>";
  return row + "</tr>\n";
}

// An expiry of exactly this minute in 2036 is the mark for an unlimited account, and then
// secondsLeft is ignored. The accounts table in RenderStatusPage tests the same moment, so the two
// must change together. Otherwise the hours run past 24 and seconds are dropped: 93784 gives
// "26:03".
std::string TimeLeft(const AccountRecord& a) {
  if (a.expiry == Time(2036, 12, 31, 23, 59, 0).GetTime()) return "no limit";
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(a.secondsLeft / 3600),
                static_cast<long long>(a.secondsLeft / 60 % 60));
  return text;
}

// A Prometheus label value: backslash, double quote and line feed escaped.
std::string Label(std::string_view text) {
  // Without the escapes, a quote in the text would end the label early and a line feed would split
  // the sample in two. Other characters pass unchanged.
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A label value of the gateway's own words ("port not allowed") as scrapers take them:
// "port_not_allowed".
std::string Token(std::string_view words) {
  // Label does the escaping first; after that only spaces change, so capitals and punctuation stay
  // as they were.
  std::string token = Label(words);
  for (char& c : token) {
    if (c == ' ') c = '_';
  }
  return token;
}

// A number as the text format writes it: integral values without a fraction.
std::string Number(double value) { return ShortestDecimal(value); }

// Call it once per metric, directly before that metric's samples, since the format wants the HELP
// and TYPE lines ahead of them. The texts are written unescaped, so they must hold no line feed or
// backslash.
void Metric(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

}  // namespace

// Names, addresses, targets and URLs pass through EscapeHtml on their way into a cell; numbers and
// the results of Duration and Bytes go in directly. The page reloads itself through the refresh
// tag, at the same interval that its text states.
std::string RenderStatusPage(const StatusSnapshot& s) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta http-equiv=\"refresh\" content=\"" +
      std::to_string(kStatusRefreshSeconds) + "\"><title>Quillgate status</title><style>" + kStyle +
      "</style></head><body>\n<h1>Quillgate status</h1>\n<p class=\"meta\">Version " + EscapeHtml(s.version) +
      ", up for " + Duration(s.uptimeSeconds) + ". " + EscapeHtml(When(s.now)) + ", refreshed every " +
      std::to_string(kStatusRefreshSeconds) + " s. <a href=\"/metrics\">Metrics</a></p>\n";

  page += "<h2>Link</h2>\n<div class=\"wrap\"><table>\n";
  page += Row({"Connection", EscapeHtml(s.linkName)});
  // One word serves as both the class and the visible text. A state that kStyle has no class for
  // still shows, only without a colour.
  page += Row({"State", "<span class=\"" + EscapeHtml(s.linkState) + "\">" + EscapeHtml(s.linkState) + "</span>"});
  page += Row({"Since", EscapeHtml(When(s.linkSince))});
  // A negative value means no hang-up is pending and shows a dash; 0 is a real countdown and shows
  // "in 0m 00s".
  page += Row({"Idle hang-up", s.hangUpIn < 0 ? "-" : "in " + Duration(s.hangUpIn)});
  page += Row({"Dials", std::to_string(s.dials) + " (" + std::to_string(s.dialFailures) + " failed)"});
  page += "</table></div>\n";

  page += "<h2>Browsers now (" + std::to_string(s.browsers.size()) + ")</h2>\n";
  if (s.browsers.empty()) {
    page += "<p>None.</p>\n";
  } else {
    page += "<div class=\"wrap\"><table>\n" + Head({"Machine", "Target", "Down", "Up", "Age"});
    // A connection is listed even before its target is known, with a placeholder in that column.
    // The five flags must stay in step with the five cells.
    for (const OpenBrowser& b : s.browsers)
      page += Row({EscapeHtml(b.machine), EscapeHtml(b.target.empty() ? "(reading the request)" : b.target),
                   Bytes(b.bytesDown), Bytes(b.bytesUp), Duration(b.ageSeconds)},
                  {false, false, true, true, true});
    page += "</table></div>\n";
  }

  page +=
      "<h2>Accounts (" + std::to_string(s.accounts.size()) + "), hourly rate " + ShortestDecimal(s.rate) + "</h2>\n";
  if (s.accounts.empty()) {
    page += "<p>None.</p>\n";
  } else {
    page += "<div class=\"wrap\"><table>\n" + Head({"Address", "State", "Time left", "Expires", "Activated"});
    for (const AccountRecord& a : s.accounts) {
      // Both dates are marks, not real times, and match only to the exact second: the 2036 one
      // means the account never expires, the 1971 one that it was not activated. They are tested
      // before When, which would print them as ordinary dates.
      const bool never = a.expiry == Time(2036, 12, 31, 23, 59, 0).GetTime();
      const bool notActivated = a.activated == Time(1971, 1, 1, 0, 0, 0).GetTime();
      page += Row({EscapeHtml(a.address), std::string(StateText(StateOf(a))), TimeLeft(a),
                   never ? "never" : EscapeHtml(When(a.expiry)), notActivated ? "-" : EscapeHtml(When(a.activated))},
                  {false, false, true, false, false});
    }
    page += "</table></div>\n";
  }

  page += "<h2>Since the start</h2>\n<div class=\"wrap\"><table>\n" + Head({"Counter", "Count"});
  // Only routes and refusals are listed here; answers by status code and upstream failures appear
  // in RenderMetrics alone.
  for (const auto& [route, count] : s.requestsByRoute)
    page += Row({"requests: " + EscapeHtml(route), std::to_string(count)}, {false, true});
  for (const auto& [reason, count] : s.refusalsByReason)
    page += Row({"refused: " + EscapeHtml(reason), std::to_string(count)}, {false, true});
  page += Row({"bytes from browsers", Bytes(static_cast<std::int64_t>(s.bytesFromBrowsers))}, {false, true});
  page += Row({"bytes to browsers", Bytes(static_cast<std::int64_t>(s.bytesToBrowsers))}, {false, true});
  page += Row({"access log lines lost", std::to_string(s.accessLogLost)}, {false, true});
  page += "</table></div>\n";

  page += "<h2>Last requests</h2>\n";
  if (s.recent.empty()) {
    page += "<p>None yet.</p>\n";
  } else {
    // The URL on a line of its own under its request: long ones wrap there, not in a column.
    page += "<div class=\"wrap\"><table>\n" + Head({"Time", "Machine", "Result", "Bytes", "ms"});
    // Each request takes two table rows. The second one spans all five columns, so its colspan
    // must follow the number of headings. startMs is in milliseconds and is divided down to the
    // seconds that Time takes.
    for (const AccessRecord& r : s.recent) {
      page += Row({EscapeHtml(Time(r.startMs / 1000).Format("%H:%M:%S")), EscapeHtml(r.client),
                   std::string(ResultName(r.outcome.result)) + "/" + std::to_string(r.outcome.status),
                   std::to_string(r.bytes), std::to_string(r.durationMs)},
                  {false, false, false, true, true});
      page += "<tr><td class=\"url\" colspan=\"5\">" + EscapeHtml(r.method) + " " + EscapeHtml(r.url) + "</td></tr>\n";
    }
    page += "</table></div>\n";
  }
  return page + "</body></html>\n";
}

// Values are plain numbers in base units, without the page's KiB or day formats, because scrapers
// do the scaling. A metric whose map is empty still gets its HELP and TYPE lines, with no samples
// after them.
std::string RenderMetrics(const StatusSnapshot& s) {
  std::string out;
  Metric(out, "quillgate_info", "gauge", "The gateway's version.");
  out += "quillgate_info{version=\"" + Label(s.version) + "\"} 1\n";
  Metric(out, "quillgate_uptime_seconds", "gauge", "Seconds since the gateway started.");
  out += "quillgate_uptime_seconds " + std::to_string(s.uptimeSeconds) + '\n';
  Metric(out, "quillgate_link_state", "gauge", "1 for the link's present state.");
  // All three states are written each time, so a series does not vanish when the link changes.
  // While dialling, "up" and "down" are 0 and "dialling" is 1; a state outside this list gives
  // three zeros.
  for (const char* state : {"up", "down", "dialling"})
    out += std::string("quillgate_link_state{state=\"") + state + "\",connection=\"" + Token(s.linkName) + "\"} " +
           (s.linkState == state ? "1" : "0") + '\n';
  Metric(out, "quillgate_dials_total", "counter", "Dials of the dial-up entry by their result.");
  // `dials` includes the failed ones, so 5 dials with 2 failures give 3 ok. Subtracting the
  // smaller of the two figures keeps the result at 0 if failures ever exceed dials.
  out += "quillgate_dials_total{result=\"ok\"} " + std::to_string(s.dials - std::min(s.dials, s.dialFailures)) + '\n';
  out += "quillgate_dials_total{result=\"failed\"} " + std::to_string(s.dialFailures) + '\n';
  Metric(out, "quillgate_browsers", "gauge", "Open browser connections.");
  out += "quillgate_browsers " + std::to_string(s.browsers.size()) + '\n';
  Metric(out, "quillgate_accounts", "gauge", "Machine accounts the gateway keeps.");
  out += "quillgate_accounts " + std::to_string(s.accounts.size()) + '\n';
  Metric(out, "quillgate_accounts_browsing", "gauge", "Accounts with a browser connection open now.");
  // Counts accounts, not connections: one with three open browsers adds 1.
  std::size_t browsing = 0;
  for (const AccountRecord& a : s.accounts) browsing += a.browsers > 0 ? 1 : 0;
  out += "quillgate_accounts_browsing " + std::to_string(browsing) + '\n';
  Metric(out, "quillgate_hourly_rate", "gauge", "The hourly rate the gateway's pages show.");
  out += "quillgate_hourly_rate " + ShortestDecimal(s.rate) + '\n';
  Metric(out, "quillgate_requests_total", "counter", "Finished browser requests by how they were served.");
  for (const auto& [route, count] : s.requestsByRoute)
    out += "quillgate_requests_total{route=\"" + Token(route) + "\"} " + std::to_string(count) + '\n';
  Metric(out, "quillgate_refusals_total", "counter", "Requests the gateway refused, by reason.");
  for (const auto& [reason, count] : s.refusalsByReason)
    out += "quillgate_refusals_total{reason=\"" + Token(reason) + "\"} " + std::to_string(count) + '\n';
  Metric(out, "quillgate_responses_total", "counter", "Answers to browsers by their HTTP status code.");
  for (const auto& [code, count] : s.answersByCode)
    out += "quillgate_responses_total{code=\"" + Token(code) + "\"} " + std::to_string(count) + '\n';
  Metric(out, "quillgate_upstream_failures_total", "counter", "Requests the upstream failed, by reason.");
  for (const auto& [reason, count] : s.upstreamFailuresByReason)
    out += "quillgate_upstream_failures_total{reason=\"" + Token(reason) + "\"} " + std::to_string(count) + '\n';
  Metric(out, "quillgate_request_duration_seconds", "histogram",
         "How long finished browser requests took, from their connection's accept to its close.");
  // The buckets arrive already cumulative from GatewayCounters, as the format requires. Summing
  // them here would count requests twice.
  for (std::size_t i = 0; i < kDurationBucketCount; ++i)
    out += "quillgate_request_duration_seconds_bucket{le=\"" + Number(kDurationBuckets[i]) + "\"} " +
           std::to_string(s.durations.buckets[i]) + '\n';
  // The +Inf bucket must equal the count, and also covers requests slower than the last bound.
  out += "quillgate_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(s.durations.count) + '\n';
  out += "quillgate_request_duration_seconds_sum " + Number(s.durations.sumSeconds) + '\n';
  out += "quillgate_request_duration_seconds_count " + std::to_string(s.durations.count) + '\n';
  Metric(out, "quillgate_received_bytes_total", "counter", "Bytes received from browsers.");
  out += "quillgate_received_bytes_total " + std::to_string(s.bytesFromBrowsers) + '\n';
  Metric(out, "quillgate_sent_bytes_total", "counter", "Bytes sent to browsers.");
  out += "quillgate_sent_bytes_total " + std::to_string(s.bytesToBrowsers) + '\n';
  Metric(out, "quillgate_access_log_lost_lines_total", "counter", "Access log lines that could not be written.");
  out += "quillgate_access_log_lost_lines_total " + std::to_string(s.accessLogLost) + '\n';
  // The process families, named as Prometheus' client libraries name them.
  if (s.process.read) {
    const ProcessFigures& p = s.process;
    Metric(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out += "process_cpu_seconds_total " + Number(p.cpuSeconds) + '\n';
    Metric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out += "process_resident_memory_bytes " + std::to_string(p.residentBytes) + '\n';
    Metric(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    out += "process_open_fds " + std::to_string(p.openFds) + '\n';
    // A negative limit means there is no figure to give, so the metric is omitted.
    if (p.maxFds >= 0) {
      Metric(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
      out += "process_max_fds " + std::to_string(p.maxFds) + '\n';
    }
    Metric(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    out += "process_start_time_seconds " + Number(p.startTimeSeconds) + '\n';
  }
  return out;
}
