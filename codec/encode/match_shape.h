// What the encoders' match finders (hash_chains.h, binary_trees.h) share: the
// hash of the three bytes a match starts with, the ring of positions, and the
// length two strings have in common.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace InstCompress {

// The finders look matches up by their first bytes: they report matches of
// this many bytes or more.
inline constexpr unsigned HashedBytes = 3;

// A position no search reaches: below every window's limit.
inline constexpr std::int32_t NoPosition = std::numeric_limits<std::int32_t>::min();

// The shape of a finder's tables: a hash of HashBits bits over the first
// HashedBytes bytes, and a ring of RingSize slots (a power of two, at least
// twice the window, or no shorter than the data, so that the slot of a
// position in the window is never taken by a later one).
struct TFinderShape {
  unsigned HashBits;
  std::size_t RingSize;

  // The bucket of the three bytes at p.
  std::uint32_t Hash(const std::uint8_t* p) const {
    const std::uint32_t v = p[0] | p[1] << 8 | p[2] << 16;
    return (v * 0x9E3779B1u) >> (32 - HashBits);
  }
  std::size_t Slot(std::int32_t Position) const { return static_cast<std::size_t>(Position) & (RingSize - 1); }
};

// A shape sized to the data a finder searches: a hash of about one bucket per
// position, up to MaxHashBits, and a ring no longer than the data (the
// positions of data shorter than the ring never wrap). A small input then
// fills a few kilobytes of tables, not the half megabyte of a whole segment.
inline TFinderShape ShapeForData(std::size_t DataSize, unsigned MaxHashBits, unsigned Window) {
  return {std::clamp(static_cast<unsigned>(std::bit_width(DataSize)), 8u, MaxHashBits),
          std::min<std::size_t>(2 * std::size_t{Window}, std::bit_ceil(std::max<std::size_t>(DataSize, 1)))};
}

inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bytes a and b have in common, up to Max.
inline unsigned CommonLength(const std::uint8_t* a, const std::uint8_t* b, unsigned Max) {
  unsigned n = 0;
  for (; n + 8 <= Max; n += 8) {
    const std::uint64_t diff = Load64(a + n) ^ Load64(b + n);
    if (diff != 0) {
      if constexpr (std::endian::native == std::endian::little)
        return n + static_cast<unsigned>(std::countr_zero(diff)) / 8;
      else
        return n + static_cast<unsigned>(std::countl_zero(diff)) / 8;
    }
  }
  while (n < Max && a[n] == b[n]) ++n;
  return n;
}

}  // namespace InstCompress
