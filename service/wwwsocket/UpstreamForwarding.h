// The forward route: the request goes on to the origin server or the upstream proxy, its body
// streamed behind it, and the server's answer is relayed back to the browser.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "service/wwwsocket/AnswerHead.h"
#include "service/wwwsocket/Outcome.h"
#include "service/wwwsocket/RequestRoute.h"

class CSTSocket;
class GatewayServer;
class WWWSocket;
struct RequestHead;

class UpstreamForwarding {
 public:
  // The browser connection, its upstream already opened for the forward route.
  explicit UpstreamForwarding(WWWSocket& browser);

  // Sends the prepared head to the upstream, then the body as it arrives from the browser, up
  // to its end and not a byte further, and relays the server's answer. An expectation
  // ("Expect: 100-continue") goes to the server, whose "100 Continue" or final answer is relayed:
  // a server that refuses the upload at once gets none of it. The server's answer is the
  // outcome, or the failure page the gateway sent in its place.
  Outcome Serve();

 private:
  // The server's first word on the expectation: its "100 Continue" (relayed) or its final
  // answer (`answered`, the body then not sent). After a second of its silence the gateway gives
  // its own "100 Continue". kError when its answer head is unusable.
  Step AwaitContinue(AnswerHead& answer, std::string_view& rest, bool& answered);
  // The body as it arrives from the browser, up to its end and not a byte further. kDeclined
  // when the server stopped reading (its answer may still tell why); kError when the browser's
  // side failed (it went away, its body stalled or its chunked coding is broken): the request
  // then ends without an answer.
  Step ForwardBody();
  // The answer body behind the head just sent: kDeclined when the browser went, kError when the
  // answer was cut short or badly framed.
  Step RelayAnswerBody(const AnswerHead& answer, std::string_view pending);
  // The rest of an answer body of known length (`left` bytes) or one that ends at the server's
  // close, in large blocks.
  Step RelayPlainBody(BodyFraming framing, std::int64_t left);
  // Reads the upstream's answer head (interim answers relayed or dropped on the way; with
  // `untilContinue` it stops after a "100 Continue"); kError when nothing came, or it is no
  // status line (known at the first bytes), malformed, cut short or too large (`unreadable_`
  // then). `rest` gets what came after a final head (a part of answerBytes_, until the next call).
  Step ReadAnswerHead(AnswerHead& answer, std::string_view& rest, bool untilContinue);
  // The 502 page for an answer head that ReadAnswerHead could not use: the server answered
  // nothing, or nothing the gateway can read.
  Outcome SendFailedHeadPage();

  WWWSocket& browser_;
  const RequestHead& head_;
  CSTSocket* upstream_;
  GatewayServer* server_;
  // The body was forwarded after the gateway's own "100 Continue", so the server's is dropped.
  bool continued_ = false;
  // What has come from the server of its answer head, and after it; in the connection's arena.
  std::pmr::string answerBytes_;
  // The server answered, but nothing the gateway can read.
  bool unreadable_ = false;
};
