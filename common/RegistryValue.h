// One registry value addressed by a value path: the key path, a backslash and the value name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/registry/Registry.h"

// A 32-bit integer (stored as REG_DWORD) or a text (stored as REG_SZ).
using TaggedValue = std::variant<std::int32_t, std::string>;

// The value at `valuePath` under `root`, read as the default's kind; the default itself when the
// path has no '\', the key or value cannot be read.
TaggedValue ReadRegistryValue(HKEY root, std::string_view valuePath, const TaggedValue& defaultValue);

// Writes an integer as REG_DWORD, a text as REG_SZ with its terminating NUL. False when the path
// has no '\' or the write fails.
bool WriteRegistryValue(HKEY root, std::string_view valuePath, const TaggedValue& value);
