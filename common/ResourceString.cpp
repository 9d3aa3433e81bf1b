/*
 * Copies the table's text, so callers own what they get.
 */
#include "common/ResourceString.h"

#include "resources/StringTable.h"

std::string LoadResourceString(unsigned id) { return std::string(FindResourceString(id)); }
