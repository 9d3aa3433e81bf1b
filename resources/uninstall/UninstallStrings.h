// The uninstaller's string table; UninstQG registers it at start.
#pragma once

#include <span>

#include "resources/StringTable.h"

std::span<const ResourceStringEntry> UninstallStringTable();
