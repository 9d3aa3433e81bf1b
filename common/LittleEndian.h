// The little-endian byte order of the stored values (REG_DWORD numbers, the access ranges, the
// machine accounts' time blocks, the rate's 8-byte double), whatever the machine's own order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The unsigned number held in the `size` bytes at `bytes`, lowest byte first.
constexpr std::uint64_t ReadLittleEndian(const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

inline std::uint32_t ReadLittleEndian32(std::string_view bytes, std::size_t offset = 0) {
  return static_cast<std::uint32_t>(ReadLittleEndian(reinterpret_cast<const unsigned char*>(bytes.data()) + offset, 4));
}

inline std::uint64_t ReadLittleEndian64(std::string_view bytes, std::size_t offset = 0) {
  return ReadLittleEndian(reinterpret_cast<const unsigned char*>(bytes.data()) + offset, 8);
}

// Writes the low `size` bytes of value to `bytes`, lowest byte first.
constexpr void WriteLittleEndian(std::uint64_t value, unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<unsigned char>(value & 0xFFu);
    value >>= 8;
  }
}

inline void AppendLittleEndian32(std::string& bytes, std::uint32_t value) {
  unsigned char block[4];
  WriteLittleEndian(value, block, sizeof block);
  bytes.append(reinterpret_cast<const char*>(block), sizeof block);
}

inline void AppendLittleEndian64(std::string& bytes, std::uint64_t value) {
  unsigned char block[8];
  WriteLittleEndian(value, block, sizeof block);
  bytes.append(reinterpret_cast<const char*>(block), sizeof block);
}
