// A match finder of hash chains, for the greedy and lazy parses of the -lh5-
// encoder and for the LZHUF encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/encode/match_shape.h"

namespace InstCompress {

// Hash chains over the window: Head holds the latest position of each hash of
// three bytes, Prev the position before with the same hash. Prev is a ring
// of the shape's size, so that the link of a position still in the window is
// never overwritten while a search can reach it.
//
// Positions count the input's bytes (below 2^31); the finder keeps no data of
// its own, so each call is given where the position's bytes are (At), with
// the window before them.
class THashChainFinder {
 public:
  // For matches from at most Window bytes back.
  THashChainFinder(TFinderShape Shape, unsigned Window)
      : FShape(Shape),
        FWindow(static_cast<std::int32_t>(Window)),
        FHead(std::size_t{1} << Shape.HashBits, NoPosition),
        FPrev(Shape.RingSize) {}

  // Enters Position, whose HashedBytes bytes or more start at At.
  void Insert(const std::uint8_t* At, std::size_t Position) {
    const std::uint32_t h = FShape.Hash(At);
    FPrev[FShape.Slot(static_cast<std::int32_t>(Position))] = FHead[h];
    FHead[h] = static_cast<std::int32_t>(Position);
  }

  // Searches the matches at Position, whose Max bytes (Max >= HashedBytes)
  // start at At, of at most Max bytes, then enters it. OnLonger(length,
  // distance) is called for each match longer than all found before it, the
  // nearest first for a length. Returns the longest length (0 when no match
  // of HashedBytes or more exists).
  template <typename TOnLonger>
  unsigned Search(const std::uint8_t* At, std::size_t Position, unsigned Max, unsigned Depth, unsigned Nice,
                  TOnLonger OnLonger) {
    const std::uint32_t h = FShape.Hash(At);
    const auto here = static_cast<std::int32_t>(Position);
    const std::int32_t limit = here - FWindow;
    std::int32_t candidate = FHead[h];
    FPrev[FShape.Slot(here)] = candidate;
    FHead[h] = here;
    unsigned best = HashedBytes - 1;
    for (; candidate >= limit && Depth-- > 0; candidate = FPrev[FShape.Slot(candidate)]) {
      const std::uint8_t* const old = At + (std::ptrdiff_t{candidate} - here);
      if (old[best] != At[best] || old[0] != At[0]) continue;
      const unsigned length = CommonLength(old, At, Max);
      if (length > best) {
        best = length;
        OnLonger(length, static_cast<unsigned>(here - candidate));
        if (length >= Nice || length == Max) break;
      }
    }
    return best >= HashedBytes ? best : 0;
  }

 private:
  TFinderShape FShape;
  std::int32_t FWindow;
  std::vector<std::int32_t> FHead;
  std::vector<std::int32_t> FPrev;
};

}  // namespace InstCompress
