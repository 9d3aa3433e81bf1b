// The program's string table: texts that browsers see, registry value names read by id and the
// names of run-time bound functions. The program registers its table at start
// (RegisterStringTable); the ids have names in resources/StringIds.h.
#pragma once

#include <string>

#include "resources/StringIds.h"

// The string of that id from the program's string table; id 0 (or an unknown id) gives "".
std::string LoadResourceString(unsigned id);
