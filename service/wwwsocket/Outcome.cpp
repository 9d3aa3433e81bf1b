/*
 * Builds the Outcome of a request and turns its enums into log text. OwnAnswer and ServerAnswer
 * start from a fresh record, while Refused and UpstreamFailed derive one from the page already
 * sent. The name functions return views of string literals, so their results stay valid without an
 * owner; no state is shared.
 */
#include "service/wwwsocket/Outcome.h"

#include "service/accesslog/AccessLog.h"

namespace {

// The refusals that keep the browser from what it may not reach, rather than ones of a request
// the gateway cannot serve.
bool Denies(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNoAccess:
    case Refusal::kNotPermitted:
    case Refusal::kPortNotAllowed:
    case Refusal::kForbiddenDestination: return true;
    case Refusal::kNone:
    case Refusal::kHeadTooLarge:
    case Refusal::kBadRequest:
    case Refusal::kLinkDown: return false;
  }
  return false;
}

// The media type of a Content-Type value, "" for none.
std::string TypeOf(std::string_view contentType) {
  if (contentType.empty()) return {};
  std::string type = MediaType(contentType);
  // A "-" becomes empty, the one mark Outcome has for no media type.
  if (type == "-") type.clear();
  return type;
}

}  // namespace

Outcome OwnAnswer(int status, std::string_view contentType, Refusal refusal) {
  Outcome outcome;
  outcome.status = status;
  outcome.contentType = TypeOf(contentType);
  outcome.refusal = refusal;
  // kPortNotAllowed gives kDenied, whereas kLinkDown gives kNone; hierarchy and peer keep their
  // defaults, so HierarchyText yields "HIER_NONE/-".
  outcome.result = Denies(refusal) ? Result::kDenied : Result::kNone;
  return outcome;
}

Outcome ServerAnswer(Result result, int status, std::string_view contentType, bool viaProxy, std::string peer) {
  Outcome outcome;
  outcome.status = status;
  outcome.contentType = TypeOf(contentType);
  outcome.result = result;
  outcome.hierarchy = viaProxy ? Hierarchy::kParent : Hierarchy::kDirect;
  outcome.peer = std::move(peer);
  return outcome;
}

// Only the page's status and media type carry over; the result is worked out anew from the
// refusal.
Outcome Refused(Refusal refusal, const Outcome& page) { return OwnAnswer(page.status, page.contentType, refusal); }

Outcome UpstreamFailed(std::string_view reason, const Outcome& page) {
  // The full copy keeps the page's result and hierarchy, so the failure shows only in
  // upstreamFailure.
  Outcome failed = page;
  failed.upstreamFailure = reason;
  return failed;
}

std::string_view RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone: return "";
    case Refusal::kNoAccess: return "no access";
    case Refusal::kNotPermitted: return "not permitted";
    case Refusal::kHeadTooLarge: return "head too large";
    case Refusal::kBadRequest: return "bad request";
    case Refusal::kLinkDown: return "link down";
    case Refusal::kPortNotAllowed: return "port not allowed";
    case Refusal::kForbiddenDestination: return "forbidden destination";
  }
  return "";
}

std::string_view ResultName(Result result) {
  switch (result) {
    case Result::kNone: return "NONE";
    case Result::kMiss: return "TCP_MISS";
    case Result::kTunnel: return "TCP_TUNNEL";
    case Result::kDenied: return "TCP_DENIED";
  }
  return "NONE";
}

std::string_view HierarchyName(Hierarchy hierarchy) {
  switch (hierarchy) {
    // Shares the final return with values outside the enum.
    case Hierarchy::kNone: break;
    case Hierarchy::kDirect: return "DIRECT";
    case Hierarchy::kParent: return "FIRSTUP_PARENT";
  }
  return "HIER_NONE";
}

std::string HierarchyText(const Outcome& outcome) {
  std::string text(HierarchyName(outcome.hierarchy));
  text += '/';
  // With kNone any peer is ignored; with kDirect an empty peer leaves "DIRECT/".
  text += outcome.hierarchy == Hierarchy::kNone ? std::string_view("-") : std::string_view(outcome.peer);
  return text;
}
