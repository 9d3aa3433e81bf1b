// A server's answer head and the body behind it: the head found and parsed (old forms repaired),
// rewritten for the browser (which must parse again with the same status and framing, with CR LF
// line ends only, and say "Connection: close" once),
// and the body's end found the same way whether its bytes come at once or in two pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Text.h"
#include "service/wwwsocket/AnswerHead.h"
#include "service/wwwsocket/MessageBody.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool toHead = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t end = 0;
  if (FindAnswerHeadEnd(bytes, end) != HeadProgress::kComplete) return 0;

  AnswerHead answer;
  if (!ParseAnswerHead(bytes.substr(0, end), toHead, answer)) return 0;
  Check(answer.status >= 100 && answer.status <= 999);
  Check(answer.headBytes == end);

  const std::string forBrowser(HeadForBrowser(answer));
  // The browser gets CR LF line ends only, and the repaired fields read the same again.
  for (std::size_t lf = forBrowser.find('\n'); lf != std::string::npos; lf = forBrowser.find('\n', lf + 1)) {
    Check(lf > 0 && forBrowser[lf - 1] == '\r');
  }
  std::size_t browserEnd = 0;
  Check(FindAnswerHeadEnd(forBrowser, browserEnd) == HeadProgress::kComplete && browserEnd == forBrowser.size());
  AnswerHead again;
  Check(ParseAnswerHead(forBrowser, toHead, again));
  Check(again.status == answer.status);
  Check(again.framing == answer.framing);
  Check(again.framing != BodyFraming::kLength || again.contentLength == answer.contentLength);
  int connectionLines = 0;
  Check(EqualsIgnoringCase(FieldValue(again.fields, "Connection", &connectionLines), "close"));
  Check(connectionLines == 1);
  int keepAlive = 0;
  FieldValue(again.fields, "Keep-Alive", &keepAlive);
  Check(keepAlive == 0);

  const std::string_view rest = bytes.substr(end);
  MessageBody whole(answer.framing, answer.contentLength);
  const std::size_t all = whole.Take(rest);
  const std::size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  MessageBody split(answer.framing, answer.contentLength);
  std::size_t pieces = split.Take(rest.substr(0, cut));
  if (pieces == cut && !split.Done() && !split.Failed()) pieces += split.Take(rest.substr(cut));
  Check(pieces == all && whole.Done() == split.Done() && whole.Failed() == split.Failed());
  Check(!whole.EndsAtClose() || whole.Done() || answer.framing == BodyFraming::kClose);
  return 0;
}
