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
  // What the upstream proxy gets is rebuilt from the checked parts: it reads again as the same
  // authority and target, every line ending in CR LF.
  {
    const std::string forProxy(IsConnect(parsed) ? HeadForProxyTunnel(parsed) : HeadForProxy(parsed));
    Check(forProxy.size() >= 4 && forProxy.compare(forProxy.size() - 4, 4, "\r\n\r\n") == 0);
    RequestHead again;
    Check(ParseRequestHead(forProxy, again, nullptr, lookup));
    if (!IsConnect(parsed)) Check(again.authority == parsed.authority && again.pathAndQuery == parsed.pathAndQuery);
  }
  Check(!parsed.pathAndQuery.empty());
  Check(parsed.pathAndQuery.find('#') == std::string::npos);
  Check(parsed.framing != BodyFraming::kClose);

  if (!IsConnect(parsed)) {
    RequestHead again;
    const std::string forOrigin(HeadForOrigin(parsed));
    Check(ParseRequestHead(forOrigin, again));
    Check(again.form == TargetForm::kOrigin || again.form == TargetForm::kAsterisk);
    // The host as the destination check reads it ("0x7f.1" is 127.0.0.1), the same again.
    Check(again.authority.empty() || again.authority == parsed.authority);
    Check(again.pathAndQuery == parsed.pathAndQuery);
    Check(again.framing == parsed.framing && again.contentLength == parsed.contentLength);
  }
  SpecialRequestHost(parsed);
  FtpPath(parsed);

  CheckBodySplit(parsed, bytes.substr(end), size > 0 ? data[0] : 0);
  return 0;
}
