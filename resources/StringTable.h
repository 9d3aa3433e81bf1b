// A program's string table, id to text. Each program registers its own table at start, before
// any text is looked up; the ids are named in resources/StringIds.h.
#pragma once

#include <span>
#include <string_view>

struct ResourceStringEntry {
  unsigned id;
  std::string_view text;
};

// Makes `table` the process's string table. The entries must outlive every lookup (the programs'
// tables are constant data).
void RegisterStringTable(std::span<const ResourceStringEntry> table);

// The text of that id in the registered table; empty for id 0, an unknown id or no table.
std::string_view FindResourceString(unsigned id);
