// The one cache of the registry: answers read from the SQLite hives, kept for all threads while
// the hive's change counter stands. Any committed write, by this program or another, moves the
// counter and empties what is kept. Every browser request reads a dozen settings on a thread of
// its own, and a read through SQLite leases a connection behind one lock and takes the hive's
// file locks; a kept answer costs one lookup.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry/Registry.h"

namespace registry {

struct CachedValue {
  bool exists = false;
  DWORD type = REG_NONE;
  std::string bytes;
};

// Slots: a key "\x01<folded path>", a value "<folded path>\0<folded name>"; RegReadValue keeps
// its answers under the names as spelled, "\x02<key path>\<sub key>\0<name>".
std::string KeySlot(const std::string& foldedPath);
std::string ValueSlot(const std::string& foldedPath, std::string_view foldedName);

// The answer kept for the slot under the hive's counter `serial` (from RegChangeSerial), if any.
bool FindKept(RegHive hive, std::uint64_t serial, const std::string& slot, CachedValue& value);
// Keeps an answer read under `serial`, taken before the read, unless the hive has moved on.
void Keep(RegHive hive, std::uint64_t serial, std::string slot, CachedValue value);

}  // namespace registry
