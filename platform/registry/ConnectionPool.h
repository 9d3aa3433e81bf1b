// The hive connections of each thread, and the pool that hands them from thread to thread.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/registry/HiveDb.h"

namespace registry {

// A connection lent to the calling thread for one call; it goes back to the pool afterwards
// unless the thread has a transaction open on it, which keeps it until the transaction ends.
class Lease {
 public:
  Lease(std::unique_ptr<HiveDb>* slot, std::size_t index) : slot_(slot), index_(index) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  explicit operator bool() const { return slot_ != nullptr && *slot_; }
  // Without a connection: the hive file does not exist (rather than failing to open).
  bool Missing() const { return slot_ == nullptr; }
  HiveDb* operator->() const { return slot_->get(); }
  HiveDb& operator*() const { return **slot_; }

 private:
  std::unique_ptr<HiveDb>* slot_;
  std::size_t index_;
};

// A connection to the hive for the calling thread; with `create` the file is made when missing,
// otherwise a missing file gives none.
Lease Connect(RegHive hive, bool create);

// The calling thread's connection to the hive when it has a transaction open on it, else null.
HiveDb* OpenTransaction(RegHive hive);
inline bool HasOpenTransaction(RegHive hive) { return OpenTransaction(hive) != nullptr; }

}  // namespace registry
