#include "platform/registry/ConnectionPool.h"

#include <array>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/registry/RegistryPaths.h"

namespace registry {

namespace {

// Connections that threads have finished with. The gateway serves every browser connection on a
// thread of the worker pool: opening a hive costs far more than the reads a request makes, so a
// thread that ends hands its connections to the next one.
class ConnectionPool {
 public:
  static constexpr std::size_t kMaxIdle = 64;

  std::unique_ptr<HiveDb> Take(std::size_t slot, unsigned generation) {
    std::lock_guard guard(mutex_);
    auto& idle = idle_[slot];
    while (!idle.empty()) {
      std::unique_ptr<HiveDb> db = std::move(idle.back());
      idle.pop_back();
      if (db->Generation() == generation) return db;
    }
    return nullptr;
  }

  void Give(std::size_t slot, std::unique_ptr<HiveDb> db) {
    if (!db || db->depth != 0 || db->Generation() != CurrentGeneration()) return;
    std::lock_guard guard(mutex_);
    if (idle_[slot].size() < kMaxIdle) idle_[slot].push_back(std::move(db));
  }

 private:
  std::mutex mutex_;
  std::array<std::vector<std::unique_ptr<HiveDb>>, 2> idle_;
};

// Never destroyed: threads still running while the process exits may hand connections back.
ConnectionPool& Pool() {
  alignas(ConnectionPool) static unsigned char storage[sizeof(ConnectionPool)];
  static ConnectionPool* const pool = ::new (storage) ConnectionPool();
  return *pool;
}

struct ThreadHives {
  std::array<std::unique_ptr<HiveDb>, 2> slots;
  ~ThreadHives() {
    for (std::size_t i = 0; i < slots.size(); ++i) Pool().Give(i, std::move(slots[i]));
  }
};
thread_local ThreadHives tHives;

}  // namespace

Lease::~Lease() {
  if (slot_ != nullptr && *slot_ && (*slot_)->depth == 0) Pool().Give(index_, std::move(*slot_));
}

Lease Connect(RegHive hive, bool create) {
  const std::size_t index = SlotOf(hive);
  std::unique_ptr<HiveDb>& slot = tHives.slots[index];
  const unsigned generation = CurrentGeneration();
  if (slot && slot->Generation() != generation && slot->depth == 0) slot.reset();
  if (!slot) slot = Pool().Take(index, generation);
  if (!slot) {
    const std::string file = HiveFile(hive);
    if (!create && !PathExists(file)) return Lease(nullptr, index);
    if (create && !MakeFolders(file)) return Lease(nullptr, index);
    slot = HiveDb::Open(file, create, generation);
  }
  return Lease(&slot, index);
}

HiveDb* OpenTransaction(RegHive hive) {
  if (hive != RegHive::LocalMachine && hive != RegHive::CurrentUser) return nullptr;
  HiveDb* db = tHives.slots[SlotOf(hive)].get();
  return db && db->depth > 0 ? db : nullptr;
}

}  // namespace registry
