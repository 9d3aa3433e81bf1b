#include "platform/registry/RegistryCache.h"

#include <array>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "platform/registry/RegistryPaths.h"

namespace registry {

namespace {

class ReadCache {
 public:
  bool Find(RegHive root, std::uint64_t serial, const std::string& slot, CachedValue& value) {
    const Hive& hive = hives_[SlotOf(root)];
    std::shared_lock guard(mutex_);
    if (!hive.known || hive.serial != serial) return false;
    const auto found = hive.values.find(slot);
    if (found == hive.values.end()) return false;
    value = found->second;
    return true;
  }

  void Keep(RegHive root, std::uint64_t serial, std::string slot, CachedValue value) {
    Hive& hive = hives_[SlotOf(root)];
    std::unique_lock guard(mutex_);
    if (hive.serial != serial || !hive.known) {
      // A reader that took the counter before a write must not bring back what came before it.
      if (hive.known && serial < hive.serial) return;
      hive.values.clear();
      hive.serial = serial;
      hive.known = true;
    }
    // Bounded: names built from outside input (machine records) must not grow it without end.
    if (hive.values.size() >= kMaxValues) hive.values.clear();
    hive.values.insert_or_assign(std::move(slot), std::move(value));
  }

 private:
  static constexpr std::size_t kMaxValues = 4096;
  struct Hive {
    bool known = false;
    std::uint64_t serial = 0;
    std::unordered_map<std::string, CachedValue> values;
  };

  std::shared_mutex mutex_;
  std::array<Hive, 2> hives_;
};

// Never destroyed: detached workers may still read settings while the process exits.
ReadCache& Cache() {
  alignas(ReadCache) static unsigned char storage[sizeof(ReadCache)];
  static ReadCache* const cache = ::new (storage) ReadCache();
  return *cache;
}

}  // namespace

std::string KeySlot(const std::string& foldedPath) {
  std::string slot;
  slot.reserve(foldedPath.size() + 1);
  slot.push_back('\x01');
  slot.append(foldedPath);
  return slot;
}

std::string ValueSlot(const std::string& foldedPath, std::string_view foldedName) {
  std::string slot;
  slot.reserve(foldedPath.size() + foldedName.size() + 1);
  slot.append(foldedPath).push_back('\0');
  slot.append(foldedName);
  return slot;
}

bool FindKept(RegHive hive, std::uint64_t serial, const std::string& slot, CachedValue& value) {
  return Cache().Find(hive, serial, slot, value);
}

void Keep(RegHive hive, std::uint64_t serial, std::string slot, CachedValue value) {
  Cache().Keep(hive, serial, std::move(slot), std::move(value));
}

}  // namespace registry
