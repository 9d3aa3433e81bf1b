/*
 * Keeps one process-wide table as a pointer and a length, copying no entries, and finds a text by
 * scanning from the front, so the first entry with an id wins.
 */
#include "resources/StringTable.h"

#include <atomic>

namespace {

// Set once at start; read by every thread afterwards.
std::atomic<const ResourceStringEntry*> tableEntries{nullptr};
std::atomic<std::size_t> tableSize{0};

}  // namespace

void RegisterStringTable(std::span<const ResourceStringEntry> table) {
  // The length is stored last and read first, so a reader that sees the new length also sees its
  // pointer.
  tableSize.store(0, std::memory_order_release);
  tableEntries.store(table.data(), std::memory_order_release);
  tableSize.store(table.size(), std::memory_order_release);
}

std::string_view FindResourceString(unsigned id) {
  if (id == 0) return {};
  const std::size_t size = tableSize.load(std::memory_order_acquire);
  const ResourceStringEntry* entries = tableEntries.load(std::memory_order_acquire);
  if (entries == nullptr) return {};
  for (const ResourceStringEntry& entry : std::span(entries, size)) {
    if (entry.id == id) return entry.text;
  }
  return {};
}
