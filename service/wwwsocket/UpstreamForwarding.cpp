// The forward route: the request on to the origin server or the upstream proxy (its head as
// OpenUpstream prepared it), its body streamed behind it, and the relay of the answer.
#include "service/wwwsocket/UpstreamForwarding.h"

#include <algorithm>

#include "common/Text.h"
#include "net/BlockRelay.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "resources/StringIds.h"
#include "service/gateway/GatewayServer.h"
#include "service/wwwsocket/MessageBody.h"
#include "service/wwwsocket/ResponsePages.h"
#include "service/wwwsocket/WWWSocket.h"

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long the server may say nothing to "Expect: 100-continue" before the gateway gives its own
// "100 Continue": about the second a client waits before it sends the body anyway (RFC 9110,
// 10.1.1), so a server that ignores the expectation still gets its body.
constexpr DWORD kContinueWaitMs = 1000;

bool SendBytes(CSTSocket& to, std::string_view bytes, bool watched) {
  return to.SendAll(bytes.data(), static_cast<int>(bytes.size()), watched);
}

}  // namespace

UpstreamForwarding::UpstreamForwarding(WWWSocket& browser)
    : browser_(browser),
      head_(browser.Head()),
      upstream_(browser.Upstream()),
      server_(browser.Server()),
      answerBytes_(browser.Arena()) {}

Outcome UpstreamForwarding::Serve() {
  // Whatever the server answers, or nothing when the browser's side failed first.
  const auto fromServer = [this](const AnswerHead* answer) {
    return ServerAnswer(Result::kMiss, answer != nullptr ? answer->status : 0,
                        answer != nullptr ? FieldValue(answer->fields, "Content-Type") : std::string_view(),
                        browser_.ViaProxy(), browser_.UpstreamHost());
  };
  // Whenever the server stops reading, its answer may still tell why.
  const bool serverReads = SendBytes(*upstream_, browser_.ForwardedHead(), true);
  AnswerHead answer(browser_.Arena());
  std::string_view rest;
  bool answered = false;  // the server's final answer came before the body went
  if (serverReads && head_.expectContinue && AwaitContinue(answer, rest, answered) != Step::kOk) {
    return SendFailedHeadPage();
  }
  if (!answered) {
    if (serverReads && ForwardBody() == Step::kError) return fromServer(nullptr);
    if (ReadAnswerHead(answer, rest, false) != Step::kOk) return SendFailedHeadPage();
  }
  if (IsProtocolSwitch(answer)) {
    // The Upgrade was not passed on; a server that switches anyway speaks what the browser did
    // not ask this connection for.
    DiagnosticLog("%s switched protocols unasked for %s: answered with 502", upstream_->AddressText().c_str(),
                  browser_.AddressText().c_str());
    return UpstreamFailed("protocol switched",
                          ResponsePages(browser_).SendResourcePage(ServiceString::kUpstreamFailedPage));
  }
  if (const std::string codings = CodingsBrowserCannotRead(answer, head_.version, FieldValue(head_.fields, "TE"));
      !codings.empty()) {
    DiagnosticLog("answer from %s in transfer coding %s, which %s cannot read: answered with 502",
                  upstream_->AddressText().c_str(), codings.c_str(), browser_.AddressText().c_str());
    return UpstreamFailed("transfer coding the browser cannot read",
                          ResponsePages(browser_).SendUnreadableCodingPage(codings));
  }
  const Step relayed = RelayAnswerBody(answer, rest);
  if (relayed == Step::kError) {
    // A reset, so that a cut answer never looks complete.
    DiagnosticLog("answer from %s cut short or badly framed: resetting %s", upstream_->AddressText().c_str(),
                  browser_.AddressText().c_str());
    browser_.Abort();
    return UpstreamFailed("answer cut short", fromServer(&answer));
  }
  return fromServer(&answer);
}

Step UpstreamForwarding::AwaitContinue(AnswerHead& answer, std::string_view& rest, bool& answered) {
  if (upstream_->WaitReadable(kContinueWaitMs) == 0) {
    // The server says nothing to the expectation: as a client stops waiting after a while, the
    // gateway gives its own "100 Continue", and the server's, if it comes, is dropped.
    continued_ = browser_.SendText(kContinue);
    return Step::kOk;
  }
  // The server's "100 Continue" has been relayed, or its final answer stands without the body.
  if (ReadAnswerHead(answer, rest, true) != Step::kOk) return Step::kError;
  answered = answer.status != 100;
  return Step::kOk;
}

Step UpstreamForwarding::ForwardBody() {
  MessageBody body(head_.framing, head_.contentLength);
  if (body.Done()) return Step::kOk;
  browser_.NoteBodyForwarded();
  CSTSocket& upstream = *upstream_;
  // What came with the head, then chunk by chunk as the browser sends it: the body is never held
  // whole. A stalled browser is closed by the watchdog like a stalled server.
  std::string_view pending = browser_.BytesAfterHead();
  if (head_.framing == BodyFraming::kLength) {
    // A body of known length needs no byte looked at: it moves in large blocks.
    const std::size_t taken = body.Take(pending);
    if (taken > 0 && !SendBytes(upstream, pending.substr(0, taken), true)) return Step::kDeclined;
    BlockRelay relay;
    for (std::int64_t left = head_.contentLength - static_cast<std::int64_t>(taken); left > 0; left -= relay.Length()) {
      if (!relay.Receive(browser_, true, left)) return Step::kError;
      if (!relay.SendTo(upstream, true)) return Step::kDeclined;
    }
    return Step::kOk;
  }
  for (;;) {
    const std::size_t taken = body.Take(pending);
    if (taken > 0 && !SendBytes(upstream, pending.substr(0, taken), true)) return Step::kDeclined;
    if (body.Failed()) {
      DiagnosticLog("request body from %s is no valid chunked coding", browser_.AddressText().c_str());
      return Step::kError;
    }
    if (body.Done()) return Step::kOk;  // bytes after the body's end are never forwarded
    if (!browser_.ReceiveBytes(true)) return Step::kError;
    pending = std::string_view(browser_.Buffer(), static_cast<std::size_t>(browser_.ReceivedLength()));
  }
}

Step UpstreamForwarding::ReadAnswerHead(AnswerHead& answer, std::string_view& rest, bool untilContinue) {
  const bool toHead = head_.method == "HEAD";
  std::pmr::string& received = answerBytes_;
  std::size_t scanned = 0;
  for (;;) {
    std::size_t end = 0;
    const HeadProgress progress = FindAnswerHeadEnd(received, end, scanned);
    scanned = received.size();
    if (progress == HeadProgress::kMalformed || (progress == HeadProgress::kComplete && end > kMaxAnswerHeadBytes)) {
      unreadable_ = true;
      return Step::kError;
    }
    if (progress == HeadProgress::kComplete) {
      // The head the call ends with goes into `answer`, in the arena. A server may send any number
      // of interim answers before it: each is parsed on the heap, and let go.
      const int status = AnswerStatus(received);
      const bool last = !IsInterim(status) || (untilContinue && status == 100);
      AnswerHead interim;
      AnswerHead& parsed = last ? answer : interim;
      if (!ParseAnswerHead(std::string_view(received).substr(0, end), toHead, parsed)) {
        unreadable_ = true;
        return Step::kError;
      }
      if (!IsInterim(parsed)) {
        rest = std::string_view(received).substr(end);
        return Step::kOk;
      }
      // An interim answer goes on to an HTTP/1.1 browser, unless it is the 100 Continue the
      // gateway has already given; the final answer follows it.
      const bool duplicate = parsed.status == 100 && continued_;
      if (!duplicate && head_.version == "HTTP/1.1") browser_.SendText(std::string_view(received).substr(0, end));
      received.erase(0, end);
      scanned = 0;
      if (last) return Step::kOk;
      continue;
    }
    if (received.size() > kMaxAnswerHeadBytes) {
      unreadable_ = true;
      return Step::kError;
    }
    if (!upstream_->ReceiveBytes(true)) {
      unreadable_ = !received.empty();  // a head cut short
      return Step::kError;
    }
    server_->StampActivity();
    received.append(upstream_->Buffer(), static_cast<std::size_t>(upstream_->ReceivedLength()));
  }
}

Outcome UpstreamForwarding::SendFailedHeadPage() {
  DiagnosticLog("no usable answer head from %s for %s: %s", upstream_->AddressText().c_str(),
                browser_.AddressText().c_str(),
                unreadable_ ? "no status line, malformed, cut short or larger than 64 KiB" : "no answer");
  // Nothing of the answer has reached the browser yet.
  return UpstreamFailed(unreadable_ ? "unreadable answer head" : "no answer head",
                        ResponsePages(browser_).SendResourcePage(unreadable_ ? ServiceString::kUnreadableAnswerPage
                                                                             : ServiceString::kUpstreamFailedPage));
}

Step UpstreamForwarding::RelayAnswerBody(const AnswerHead& answer, std::string_view pending) {
  MessageBody body(answer.framing, answer.contentLength);
  const bool plain = answer.framing == BodyFraming::kLength || answer.framing == BodyFraming::kClose;
  std::pmr::string head =
      HeadForBrowser(answer, KnowsTransferCodings(head_.version), browser_.Arena(), plain ? pending.size() : 0);
  if (plain) {
    // Only chunked coding needs every byte looked at: a body of known length or one that ends at
    // the server's close moves in large blocks. The body bytes that came with the head leave with
    // it, so a small answer reaches the browser in one send.
    const std::size_t taken = body.Take(pending);
    head.append(pending.substr(0, taken));
    if (!browser_.SendText(head)) return Step::kDeclined;
    if (body.Done()) return Step::kOk;
    return RelayPlainBody(answer.framing, answer.contentLength - static_cast<std::int64_t>(taken));
  }
  if (!browser_.SendText(head)) return Step::kDeclined;
  // A browser that knows no transfer codings gets the chunks' data alone, as it streams; the
  // close ends it.
  const bool dechunk = !KnowsTransferCodings(head_.version);
  std::string content;
  for (;;) {
    std::string_view out;
    if (dechunk) {
      content.clear();
      body.TakeContent(pending, content);
      out = content;
    } else {
      out = pending.substr(0, body.Take(pending));
    }
    if (!out.empty() && !browser_.SendText(out)) return Step::kDeclined;
    if (body.Done()) return Step::kOk;  // both sides close here, whatever the server does with its own
    // A chunked answer ends at its last chunk only.
    if (body.Failed() || !upstream_->ReceiveBytes(true)) return Step::kError;
    server_->StampActivity();
    pending = std::string_view(upstream_->Buffer(), static_cast<std::size_t>(upstream_->ReceivedLength()));
  }
}

Step UpstreamForwarding::RelayPlainBody(BodyFraming framing, std::int64_t left) {
  BlockRelay relay;
  for (;;) {
    if (framing == BodyFraming::kLength && left <= 0) return Step::kOk;
    const long long limit = framing == BodyFraming::kLength ? left : BlockRelay::kPipeBlock;
    // A clean close ends a close-delimited answer; anything else was cut short.
    if (!relay.Receive(*upstream_, true, limit)) {
      return framing == BodyFraming::kClose && relay.Closed() ? Step::kOk : Step::kError;
    }
    server_->StampActivity();
    if (!relay.SendTo(browser_)) return Step::kDeclined;  // the browser went: nothing left to tell it
    left -= relay.Length();
  }
}
