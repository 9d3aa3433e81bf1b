/*
 * Turns the list of ranges into one block of bytes and back. EncodeRanges and DecodeRanges must
 * agree on the order and width of the fields, since the block carries no version or field marks.
 * Decoding takes the stored count only as an upper limit and never reads past the bytes present.
 */
#include "access/RangeBlock.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/LittleEndian.h"

namespace {

constexpr std::size_t kCountSize = 4;
// Two addresses of 4 octets and three 32-bit numbers: 8 + 12 = 20. A change of layout must also
// change the offsets in DecodeRanges.
constexpr std::size_t kEntrySize = 20;

void PutInt32(std::string& bytes, std::int32_t value) {
  AppendLittleEndian32(bytes, static_cast<std::uint32_t>(value));
}

void PutOctets(std::string& bytes, const AddressOctets& octets) {
  for (const std::uint8_t octet : octets) bytes.push_back(static_cast<char>(octet));
}

std::int32_t GetInt32(std::string_view bytes, std::size_t offset) {
  return static_cast<std::int32_t>(ReadLittleEndian32(bytes, offset));
}

AddressOctets GetOctets(std::string_view bytes, std::size_t offset) {
  AddressOctets octets;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    octets[i] = static_cast<std::uint8_t>(bytes[offset + i]);
  }
  return octets;
}

}  // namespace

std::string EncodeRanges(const AccessList& list) {
  std::string bytes;
  // Two ranges, for example, take 4 + 2 * 20 = 44 bytes.
  bytes.reserve(kCountSize + kEntrySize * list.size());
  PutInt32(bytes, static_cast<std::int32_t>(list.size()));
  for (const auto& range : list) {
    PutOctets(bytes, range->from);
    PutOctets(bytes, range->to);
    PutInt32(bytes, range->always);
    // The stored instants are 32-bit, as the times of day written are in the year 2000.
    PutInt32(bytes, static_cast<std::int32_t>(range->start.GetTime()));
    PutInt32(bytes, static_cast<std::int32_t>(range->stop.GetTime()));
  }
  return bytes;
}

void DecodeRanges(std::string_view bytes, AccessList& list) {
  if (bytes.size() < kCountSize) return;
  const std::int32_t count = GetInt32(bytes, 0);
  // Tested while still signed: as a size_t, a count of -1 would become a huge number.
  if (count <= 0) return;
  // A value cut short yields the whole entries it still holds.
  const std::size_t present = (bytes.size() - kCountSize) / kEntrySize;
  // With a count of 3 in 50 bytes, (50 - 4) / 20 gives 2 entries, and the last 6 bytes are
  // ignored.
  const std::size_t entries = std::min(static_cast<std::size_t>(count), present);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t offset = kCountSize + kEntrySize * i;
    auto range = std::make_unique<IPRange>();
    range->from = GetOctets(bytes, offset);
    range->to = GetOctets(bytes, offset + 4);
    range->always = GetInt32(bytes, offset + 8);
    range->start = Time(GetInt32(bytes, offset + 12));
    range->stop = Time(GetInt32(bytes, offset + 16));
    list.push_back(std::move(range));
  }
}
