// A change counter beside each hive file ("HKLM.db.serial"), mapped shared by every process that
// uses the hive: every committed write adds one. While it stands, what was read from the hive may
// be kept (see RegistryCache), so a repeated read costs no SQLite transaction, whose file locks
// are the main cost of a read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/registry/Registry.h"

namespace registry {

class SerialCounter {
 public:
  // The counter of `hiveFile`, made when missing; null when it cannot be made or mapped.
  static std::unique_ptr<SerialCounter> Open(const std::string& hiveFile);
  explicit SerialCounter(std::uint64_t* word) : word_(word) {}
  ~SerialCounter();
  SerialCounter(const SerialCounter&) = delete;
  SerialCounter& operator=(const SerialCounter&) = delete;

  std::uint64_t Load() const { return std::atomic_ref<std::uint64_t>(*word_).load(std::memory_order_acquire); }
  void Bump() { std::atomic_ref<std::uint64_t>(*word_).fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::uint64_t* word_;
};

// Raised by RegReloadHives: connections and counters of an earlier generation are not used again.
unsigned CurrentGeneration();

}  // namespace registry
