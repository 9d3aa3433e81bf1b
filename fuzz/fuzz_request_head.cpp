// The browser's request head and the body behind it: the head parsed, rewritten for an origin
// server and for the upstream proxy (each rewrite must parse again and name the same server),
// and the body's end found the same way whether its bytes come at once or in two pieces.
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
  const std::size_t all = whole.Take(rest);
  MessageBody split(head.framing, head.contentLength);
  cut = rest.empty() ? 0 : cut % (rest.size() + 1);
  std::size_t pieces = split.Take(rest.substr(0, cut));
  if (pieces == cut && !split.Done() && !split.Failed()) pieces += split.Take(rest.substr(cut));
  Check(all <= rest.size());
  Check(pieces == all);
  Check(whole.Done() == split.Done());
  Check(whole.Failed() == split.Failed());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t end = FindHeadEnd(bytes);
  if (end == std::string_view::npos) return 0;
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
  Check(HeadAsSent(parsed) == head);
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
