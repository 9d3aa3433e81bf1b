#include "common/ResourceString.h"

#include "resources/StringTable.h"

std::string LoadResourceString(unsigned id) {
  if (id == 0) return {};
  for (const ResourceStringEntry& entry : ProgramStringTable()) {
    if (entry.id == id) return std::string(entry.text);
  }
  return {};
}
