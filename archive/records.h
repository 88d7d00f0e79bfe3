// The two records of the archive format, packed and little-endian on any host.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "codec/codec.h"

namespace InstCompress {

// A little-endian integer field of a packed record. Being made of bytes, it has
// alignment 1, so records built from such fields have no gaps.
template <typename T>
class TLittleEndian {
 public:
  TLittleEndian() = default;
  TLittleEndian(T value) { *this = value; }  // NOLINT(google-explicit-constructor)

  operator T() const {  // NOLINT(google-explicit-constructor)
    using U = std::make_unsigned_t<T>;
    U value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<U>((value << 8) | FBytes[i]);
    return static_cast<T>(value);
  }

  TLittleEndian& operator=(T value) {
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (auto& byte : FBytes) {
      byte = static_cast<std::uint8_t>(bits & 0xFF);
      bits = static_cast<decltype(bits)>(bits >> 8);
    }
    return *this;
  }

 private:
  std::array<std::uint8_t, sizeof(T)> FBytes{};
};

// "SPIS" followed by 0x1A.
inline constexpr std::array<char, 5> ArchiveMagic = {'S', 'P', 'I', 'S', '\x1A'};

// ArchiveType of every valid archive: an archive of several files.
inline constexpr std::uint8_t caMulti = 1;

struct TArchiveHeader {
  std::array<char, 5> Magic;
  std::array<char, 3> MethodID;
  TLittleEndian<std::int32_t> TotalSize;  // sum of OriginalSize over all entries
  std::uint8_t ArchiveType;
  TLittleEndian<std::int32_t> Reserved;
  TLittleEndian<std::int32_t> LockFlag;
};
static_assert(sizeof(TArchiveHeader) == 21);

struct TEntryHeader {
  TLittleEndian<std::int16_t> NameLength;  // name bytes that follow the header
  TLittleEndian<std::uint32_t> FileDate;   // packed DOS date and time
  TLittleEndian<std::uint16_t> Attributes;
  TLittleEndian<std::int32_t> OriginalSize;
  TLittleEndian<std::int32_t> CompressedSize;
  std::uint8_t Method;  // a TCompressMethod code
  TLittleEndian<std::int32_t> Checksum;
  TLittleEndian<std::int32_t> LockFlag;
};
static_assert(sizeof(TEntryHeader) == 25);

// The method identifiers, indexed by TCompressMethod.
inline const std::array<std::string, 5> CompressIDTable = {"NON", "RLE", "LZH", "CUS", "LH5"};

// The lock flag of a locked and scrambled entry; any other positive value
// locks without scrambling, zero or a negative value does not lock.
inline constexpr std::int32_t LockScrambled = 2;

}  // namespace InstCompress
