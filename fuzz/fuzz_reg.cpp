// .reg files given to `qgreg import`: every change the parser reads comes back unchanged when it
// is written out as `export` writes it and read again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/qgreg/RegText.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto changes = ParseRegFile(text, error);
  if (!changes) {
    Check(!error.empty());
    return 0;
  }
  for (const RegChange& change : *changes) {
    if (change.kind != RegChange::SetValue) continue;
    std::string written(kRegFileHeader);
    written += "\r\n\r\n" + FormatRegKeyLine(change.key) + "\r\n" +
               FormatRegValueLine(change.name, change.type, change.data) + "\r\n";
    const auto read = ParseRegFile(written, error);
    Check(read.has_value());
    bool found = false;
    for (const RegChange& back : *read) {
      if (back.kind != RegChange::SetValue) continue;
      Check(back.name == change.name && back.type == change.type && back.data == change.data &&
            back.key.Full() == change.key.Full());
      found = true;
    }
    Check(found);
  }
  return 0;
}
