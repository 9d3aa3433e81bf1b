/*
 * Counts the sockets holding each local port in process-wide atomic counters, so a shared port
 * stays known until its last holder is removed.
 */
#include "net/UpstreamPorts.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace {

// Sockets holding each port.
std::array<std::atomic<std::uint16_t>, 65536> holders;

}  // namespace

void AddUpstreamPort(unsigned port) {
  if (port == 0 || port >= holders.size()) return;
  holders[port].fetch_add(1, std::memory_order_acq_rel);
}

void RemoveUpstreamPort(unsigned port) {
  if (port == 0 || port >= holders.size()) return;
  std::uint16_t held = holders[port].load(std::memory_order_acquire);
  // Stopping at zero keeps an unmatched removal from wrapping to 65535; a failed exchange reloads
  // held.
  while (held != 0 &&
         !holders[port].compare_exchange_weak(held, static_cast<std::uint16_t>(held - 1), std::memory_order_acq_rel)) {
  }
}

bool IsUpstreamPort(unsigned port) {
  return port != 0 && port < holders.size() && holders[port].load(std::memory_order_acquire) != 0;
}
