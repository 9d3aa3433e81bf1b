// The forward route: the request goes on to the origin server or the upstream proxy, its body
// streamed behind it, and the server's answer is relayed back to the browser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/wwwsocket/AnswerHead.h"
#include "service/wwwsocket/RequestRoute.h"

class CSTSocket;
class GatewayServer;
class WWWSocket;
struct RequestHead;

class UpstreamForwarding {
 public:
  // The browser connection, its upstream already opened for the forward route.
  explicit UpstreamForwarding(WWWSocket& browser);

  // ForwardRequest, then the relay of the server's answer.
  Step Serve();
  // Sends the prepared head to the upstream, then the body as it arrives from the browser, up
  // to its end and not a byte further. kDeclined when the server stopped reading (its answer may
  // still tell why); kError when the browser's side failed (it went away, its body stalled or its
  // chunked coding is broken): the request then ends without an answer.
  Step ForwardRequest();

 private:
  // The answer body behind the head just sent: kDeclined when the browser went, kError when the
  // answer was cut short or badly framed.
  Step RelayAnswerBody(const AnswerHead& answer, std::string head, std::string_view pending);
  // The rest of an answer body of known length (`left` bytes) or one that ends at the server's
  // close, in large blocks.
  Step RelayPlainBody(BodyFraming framing, std::int64_t left);
  // Reads the upstream's answer head (interim answers relayed or dropped on the way); kError
  // when it is cut short, malformed or too large. `rest` gets what came after the head.
  Step ReadAnswerHead(AnswerHead& answer, std::string& rest);

  WWWSocket& browser_;
  const RequestHead& head_;
  CSTSocket* upstream_;
  GatewayServer* server_;
  // The body was forwarded after the gateway's own "100 Continue", so the server's is dropped.
  bool continued_ = false;
};
