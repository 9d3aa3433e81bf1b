#include "service/wwwsocket/QuickPeers.h"

std::chrono::microseconds QuickPeers::Look(bool blockPending) const {
  return !blockPending && quick_[awaited_] ? kLook : std::chrono::microseconds{0};
}

void QuickPeers::Found(bool browserReadable, bool upstreamReadable, std::chrono::microseconds waited) {
  const bool quick = waited <= kLook;
  if (browserReadable) quick_[kBrowser] = quick;
  if (upstreamReadable) quick_[kUpstream] = quick;
  // Both at once: either may answer next, and the side awaited stays.
  if (browserReadable != upstreamReadable) awaited_ = browserReadable ? kUpstream : kBrowser;
}
