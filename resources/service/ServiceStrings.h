// The gateway program's string table; QGSvc registers it at start.
#pragma once

#include <span>

#include "resources/StringTable.h"

std::span<const ResourceStringEntry> ServiceStringTable();
