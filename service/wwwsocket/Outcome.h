// How a browser's request ended, filled in by the step that decided it: the answer the browser
// got, why the gateway refused the request when it did, and where the answer came from. The
// access log, the counters, the metrics and the status page read it as it stands.
#pragma once

#include <string>
#include <string_view>

// Why the gateway refused a request itself.
enum class Refusal {
  kNone,
  kNoAccess,              // the machine may not browse now
  kNotPermitted,          // the status host to a peer Administration\permittedPeers does not list
  kHeadTooLarge,          // past Host\maxHeaderBytes: 431
  kBadRequest,            // no head the gateway can parse: 400
  kLinkDown,              // the Internet link is down: 503
  kPortNotAllowed,        // a CONNECT to a port Connection\tunnelPorts does not list
  kForbiddenDestination,  // the gateway itself, this machine's loopback, or no valid host
};

// The result codes of Squid's native log.
enum class Result {
  kNone,    // NONE: the gateway answered by itself, or nothing was answered
  kMiss,    // TCP_MISS: the answer came from the server (or the upstream proxy)
  kTunnel,  // TCP_TUNNEL
  kDenied,  // TCP_DENIED: the gateway refused to let the request go out
};

// Where the answer came from.
enum class Hierarchy {
  kNone,    // HIER_NONE/-: the gateway's own answer
  kDirect,  // DIRECT/<server>
  kParent,  // FIRSTUP_PARENT/<upstream proxy>
};

struct Outcome {
  int status = 0;           // the HTTP status of the answer the browser got; 0 when none was sent
  std::string contentType;  // that answer's media type; "" when it named none
  Refusal refusal = Refusal::kNone;
  Result result = Result::kNone;
  Hierarchy hierarchy = Hierarchy::kNone;
  std::string peer;  // the server or proxy of kDirect and kParent
  // Why the next hop failed the request ("connection refused", "no answer head", ...); "" when it
  // did not.
  std::string upstreamFailure;
};

// An answer of the gateway's own. A refusal of what the browser may reach (no access, a port or
// destination not allowed, the status host to another peer) is TCP_DENIED; a request the gateway
// cannot serve (malformed, too large, no link) and its other pages are NONE.
Outcome OwnAnswer(int status, std::string_view contentType, Refusal refusal = Refusal::kNone);
// An answer that came from the server, straight (`viaProxy` false) or through the upstream proxy
// `peer` then names.
Outcome ServerAnswer(Result result, int status, std::string_view contentType, bool viaProxy, std::string peer);

// The page sent, as the refusal it tells of.
Outcome Refused(Refusal refusal, const Outcome& page);

// The page sent, as the next hop's failure `reason` it tells of.
Outcome UpstreamFailed(std::string_view reason, const Outcome& page);

// "no access", "port not allowed", ...; "" for kNone.
std::string_view RefusalName(Refusal refusal);
// "TCP_MISS", "NONE", ...
std::string_view ResultName(Result result);
// "DIRECT/example.org", "FIRSTUP_PARENT/proxy1", "HIER_NONE/-": the name, a '/', and the peer.
std::string HierarchyText(const Outcome& outcome);
// "DIRECT", "FIRSTUP_PARENT", "HIER_NONE".
std::string_view HierarchyName(Hierarchy hierarchy);
