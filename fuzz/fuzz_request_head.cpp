// The browser's request head and the body behind it: the head's end found the same way at once
// or resumed, the head parsed, rewritten for an origin server and for the upstream proxy (each
// rewrite must parse again and name the same server), and the body's end and content found the
// same way whether its bytes come at once or in two pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Text.h"
#include "service/wwwsocket/MessageBody.h"
#include "service/wwwsocket/RequestHead.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

// How much of the bytes the body takes, given whole or split at `cut`.
void CheckBodySplit(const RequestHead& head, std::string_view rest, std::size_t cut) {
  MessageBody whole(head.framing, head.contentLength);
  std::string content;
  const std::size_t all = whole.TakeContent(rest, content);
  MessageBody split(head.framing, head.contentLength);
  cut = rest.empty() ? 0 : cut % (rest.size() + 1);
  std::string splitContent;
  std::size_t pieces = split.TakeContent(rest.substr(0, cut), splitContent);
  if (pieces == cut && !split.Done() && !split.Failed()) pieces += split.TakeContent(rest.substr(cut), splitContent);
  MessageBody counting(head.framing, head.contentLength);
  Check(counting.Take(rest) == all);
  Check(all <= rest.size());
  Check(content.size() <= all);
  Check(pieces == all);
  Check(splitContent == content);
  Check(whole.Done() == split.Done());
  Check(whole.Failed() == split.Failed());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t end = 0;
  const HeadProgress progress = FindRequestHeadEnd(bytes, end);
  // Resumed at any point, the scan comes to the same answer.
  const std::size_t cut = size > 1 ? data[1] % (size + 1) : 0;
  std::size_t resumedEnd = 0;
  HeadProgress resumed = FindRequestHeadEnd(bytes.substr(0, cut), resumedEnd);
  if (resumed == HeadProgress::kIncomplete) resumed = FindRequestHeadEnd(bytes, resumedEnd, cut);
  Check(resumed == progress);
  if (progress != HeadProgress::kComplete) return 0;
  Check(resumedEnd == end);
  const std::string_view head = bytes.substr(0, end);

  RequestHead parsed;
  std::string reason;
  const SchemePortLookup lookup = [](std::string_view scheme, std::uint16_t& port) {
    port = static_cast<std::uint16_t>(scheme.size());
    return scheme.size() == 5;
  };
  if (!ParseRequestHead(head, parsed, &reason, lookup)) {
    Check(!reason.empty());
    return 0;
  }
  Check(parsed.headBytes == head.size());
  // As sent, but every line ends in CR LF.
  const std::string asSent = HeadAsSent(parsed);
  std::size_t bareLf = 0;
  for (std::size_t i = 0; i < head.size(); ++i) bareLf += head[i] == '\n' && (i == 0 || head[i - 1] != '\r');
  Check(asSent.size() == head.size() + bareLf);
  if (bareLf == 0) Check(asSent == head);
  RequestHead again;
  Check(ParseRequestHead(asSent, again, nullptr, lookup) && again.fields == parsed.fields);
  Check(!parsed.pathAndQuery.empty());
  Check(parsed.pathAndQuery.find('#') == std::string::npos);
  Check(parsed.framing != BodyFraming::kClose);

  if (!IsConnect(parsed)) {
    RequestHead again;
    const std::string forOrigin = HeadForOrigin(parsed);
    Check(ParseRequestHead(forOrigin, again));
    Check(again.form == TargetForm::kOrigin || again.form == TargetForm::kAsterisk);
    Check(EqualsIgnoringCase(again.host, parsed.host) && again.explicitPort == parsed.explicitPort);
    Check(again.pathAndQuery == parsed.pathAndQuery);
    Check(again.framing == parsed.framing && again.contentLength == parsed.contentLength);
    Check(ParseRequestHead(HeadForProxy(parsed), again));
    Check(again.target == parsed.target);
  }
  SpecialRequestHost(parsed);
  FtpPath(parsed);

  CheckBodySplit(parsed, bytes.substr(end), size > 0 ? data[0] : 0);
  return 0;
}
