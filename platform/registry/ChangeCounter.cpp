#include "platform/registry/ChangeCounter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <vector>

#include "platform/registry/ConnectionPool.h"
#include "platform/registry/RegistryPaths.h"

namespace registry {

namespace {

std::atomic<unsigned> generation{1};

// Each hive's counter as the whole process sees it, for the kept reads of every thread. Mapped
// once per generation; a mapping of an earlier generation is kept until the process ends, because
// another thread may still be reading through it.
class SharedSerials {
 public:
  // `withoutHive`: the counter is made even while its hive does not exist, so a reader of the
  // defaults learns of the hive's first write as of any other.
  const SerialCounter* Get(RegHive hive, unsigned current, bool withoutHive = false) {
    const std::size_t slot = SlotOf(hive);
    if (const Mapping* mapped = current_[slot].load(std::memory_order_acquire);
        mapped != nullptr && mapped->generation == current) {
      return mapped->counter.get();
    }
    std::lock_guard guard(mutex_);
    if (const Mapping* mapped = current_[slot].load(std::memory_order_acquire);
        mapped != nullptr && mapped->generation == current) {
      return mapped->counter.get();
    }
    // A hive that does not exist yet has no counter: nothing read from it may be kept.
    const std::string file = HiveFile(hive);
    if (!withoutHive && !PathExists(file)) return nullptr;
    auto mapping = std::make_unique<Mapping>(Mapping{current, SerialCounter::Open(file)});
    if (!mapping->counter) return nullptr;
    current_[slot].store(mapping.get(), std::memory_order_release);
    kept_.push_back(std::move(mapping));
    return kept_.back()->counter.get();
  }

 private:
  struct Mapping {
    unsigned generation;
    std::unique_ptr<SerialCounter> counter;
  };
  std::mutex mutex_;
  std::array<std::atomic<const Mapping*>, 2> current_{};
  std::vector<std::unique_ptr<Mapping>> kept_;
};

SharedSerials& Serials() {
  static SharedSerials serials;
  return serials;
}

}  // namespace

std::unique_ptr<SerialCounter> SerialCounter::Open(const std::string& hiveFile) {
  const std::string file = hiveFile + ".serial";
  if (!CreateRegistryFile(file)) return nullptr;
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* map = MAP_FAILED;
  if (fstat(fd, &st) == 0 && (st.st_size >= 8 || ftruncate(fd, 8) == 0)) {
    map = mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (map == MAP_FAILED) return nullptr;
  return std::make_unique<SerialCounter>(static_cast<std::uint64_t*>(map));
}

SerialCounter::~SerialCounter() { munmap(word_, 8); }

unsigned CurrentGeneration() { return generation.load(std::memory_order_acquire); }

}  // namespace registry

void RegReloadHives() { registry::generation.fetch_add(1, std::memory_order_acq_rel); }

bool RegChangeSerial(const HKEY& key, std::uint64_t& serial) {
  using namespace registry;
  if (key.hive != RegHive::LocalMachine && key.hive != RegHive::CurrentUser) return false;
  // Inside the thread's own transaction its reads must see its writes, which no counter shows yet.
  if (HasOpenTransaction(key.hive)) return false;
  const unsigned current = CurrentGeneration();
  const SerialCounter* counter = Serials().Get(key.hive, current);
  if (counter == nullptr) return false;
  // A reload starts the count afresh in another file: the generation keeps the two apart.
  serial = (static_cast<std::uint64_t>(current) << 48) ^ counter->Load();
  return true;
}

bool RegHiveSerial(const HKEY& key, std::uint64_t& serial) {
  using namespace registry;
  if (key.hive != RegHive::LocalMachine && key.hive != RegHive::CurrentUser) return false;
  if (HasOpenTransaction(key.hive)) return false;
  const unsigned current = CurrentGeneration();
  const SerialCounter* counter = Serials().Get(key.hive, current, true);
  // A counter counts from 0, so one that cannot be made reads as a counter before any write.
  serial = (static_cast<std::uint64_t>(current) << 48) ^ (counter != nullptr ? counter->Load() : 0);
  return true;
}

bool RegCommittedWrites(const HKEY& key, std::uint64_t& count) {
  using namespace registry;
  if (key.hive != RegHive::LocalMachine && key.hive != RegHive::CurrentUser) return false;
  const SerialCounter* counter = Serials().Get(key.hive, CurrentGeneration());
  if (counter == nullptr) return false;
  count = counter->Load();
  return true;
}
