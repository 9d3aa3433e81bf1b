#include "net/UpstreamPorts.h"

#include <mutex>
#include <unordered_map>

namespace {

std::mutex portsLock;
std::unordered_map<unsigned, unsigned>& Ports() {
  static std::unordered_map<unsigned, unsigned> ports;  // port -> sockets holding it
  return ports;
}

}  // namespace

void AddUpstreamPort(unsigned port) {
  if (port == 0) return;
  std::lock_guard guard(portsLock);
  ++Ports()[port];
}

void RemoveUpstreamPort(unsigned port) {
  std::lock_guard guard(portsLock);
  const auto it = Ports().find(port);
  if (it == Ports().end()) return;
  if (--it->second == 0) Ports().erase(it);
}

bool IsUpstreamPort(unsigned port) {
  std::lock_guard guard(portsLock);
  return Ports().count(port) != 0;
}
