// The settings program's string table; QGAdmin registers it at start.
#pragma once

#include <span>

#include "resources/StringTable.h"

std::span<const ResourceStringEntry> AdminStringTable();
