/*
 * Signals through an eventfd that this class never reads, so the single count written keeps the
 * descriptor readable.
 */
#include "platform/msgloop/AbortToken.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

AbortToken::AbortToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AbortToken::~AbortToken() {
  if (fd_ >= 0) ::close(fd_);
}

void AbortToken::Fire() {
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}
