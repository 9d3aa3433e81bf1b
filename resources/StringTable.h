// A program's string table, id to text. Each program links the one library that defines
// ProgramStringTable() for it (the service: qg_service_strings).
#pragma once

#include <span>
#include <string_view>

struct ResourceStringEntry {
  unsigned id;
  std::string_view text;
};

std::span<const ResourceStringEntry> ProgramStringTable();
