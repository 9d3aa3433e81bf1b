// The access list's stored ranges and the range texts: the block decoded and encoded again,
// each range shown and tested, and the time-of-day and address texts of the range dialog.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "access/RangeBlock.h"
#include "common/IPv4Address.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  AccessList list;
  DecodeRanges(bytes, list);
  Check(list.size() <= size / 20);
  AddressOctets probe{};
  for (std::size_t i = 0; i < probe.size() && i < size; ++i) probe[i] = data[i];
  for (const auto& range : list) {
    Check(!range->Format().empty());
    range->Contains(probe);
    range->IsSingleAddress();
    CompareTimeOfDay(range->start, range->stop);
  }
  // What is decoded encodes to a block that decodes to the same ranges.
  const std::string encoded = EncodeRanges(list);
  AccessList again;
  DecodeRanges(encoded, again);
  Check(again.size() == list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    Check(again[i]->from == list[i]->from && again[i]->to == list[i]->to && again[i]->always == list[i]->always &&
          again[i]->start == list[i]->start && again[i]->stop == list[i]->stop);
  }

  const Time time = ParseTimeOfDay(bytes);
  Check(time.GetHour() >= 0 && time.GetHour() <= 23 && time.GetMinute() >= 0 && time.GetMinute() <= 59);
  AddressOctets octets{};
  ParseDottedAddress(bytes, octets);
  return 0;
}
