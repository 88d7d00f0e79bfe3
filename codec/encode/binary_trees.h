// A match finder of binary trees, for the optimal parse of the -lh5- encoder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/encode/match_shape.h"

namespace InstCompress {

// Binary trees over the window, for a search that wants every match. Each
// hash of three bytes roots a tree of the positions with that hash, ordered
// by the bytes that follow them; a node's children are older than the node.
// A search walks down from the newest position and, on the same walk, makes
// the position searched for the new root: the nodes that sort below it go to
// its left subtree, the others to its right. Every node on the way shares at
// least min(lessLength, greaterLength) bytes with the position, so each
// comparison starts there.
//
// Hash chains (hash_chains.h) look at every position with the same hash, most
// of which share only their first few bytes; the walk down the tree passes
// only positions that sort next to this one. For level 9 on 16 MiB of
// executables the chains at depth 1024 took 6.4 s of CPU, the tree at depth
// 64 3.3 s, for an output a little smaller. Unlike the chains, the tree is
// rebuilt by every search, so a position inside a long match still costs a
// walk (a short one: the root itself is the long match).
class TBinaryTreeFinder {
 public:
  // Over Data[0, Size), for matches of up to MaxMatch bytes from at most
  // Window bytes back.
  TBinaryTreeFinder(const std::uint8_t* Data, std::size_t Size, unsigned Window, unsigned MaxMatch)
      : FData(Data),
        FSize(Size),
        FWindow(static_cast<std::int32_t>(Window)),
        FMaxMatch(MaxMatch),
        FShape(ShapeForData(Size, MaxHashBits, Window)),
        FHead(std::size_t{1} << FShape.HashBits, NoPosition),
        FChildren(2 * FShape.RingSize) {}

  // Enters position P (P + HashedBytes <= Size).
  void Insert(std::size_t P, unsigned Depth, unsigned Nice) {
    Walk(P, MaxAt(P), Depth, Nice, [](unsigned, unsigned) {});
  }

  // As THashChainFinder::Search: reports each match longer than all before
  // it, the nearest first for a length, and enters P.
  template <typename TOnLonger>
  unsigned Search(std::size_t P, unsigned Max, unsigned Depth, unsigned Nice, TOnLonger OnLonger) {
    const unsigned best = Walk(P, Max, Depth, Nice, OnLonger);
    return best >= HashedBytes ? best : 0;
  }

 private:
  static constexpr unsigned MaxHashBits = 16;

  std::uint32_t Hash(std::size_t P) const { return FShape.Hash(FData + P); }
  unsigned MaxAt(std::size_t P) const { return static_cast<unsigned>(std::min<std::size_t>(FMaxMatch, FSize - P)); }
  std::int32_t& Less(std::int32_t Node) { return FChildren[2 * FShape.Slot(Node)]; }
  std::int32_t& Greater(std::int32_t Node) { return FChildren[2 * FShape.Slot(Node) + 1]; }

  template <typename TOnLonger>
  unsigned Walk(std::size_t P, unsigned Max, unsigned Depth, unsigned Nice, TOnLonger OnLonger) {
    const auto here = static_cast<std::int32_t>(P);
    const std::int32_t limit = here - FWindow;
    const std::uint32_t h = Hash(P);
    std::int32_t candidate = FHead[h];
    FHead[h] = here;
    std::int32_t* pendingLess = &Less(here);
    std::int32_t* pendingGreater = &Greater(here);
    unsigned lessLength = 0, greaterLength = 0, best = HashedBytes - 1;
    const std::uint8_t* const cur = FData + P;
    for (; candidate >= limit && Depth-- > 0;) {
      const std::uint8_t* const old = FData + candidate;
      unsigned length = std::min(lessLength, greaterLength);
      length += CommonLength(old + length, cur + length, Max - length);
      if (length > best) {
        best = length;
        OnLonger(length, static_cast<unsigned>(here - candidate));
      }
      if (length >= Nice || length == Max) {
        // The candidate's subtrees sort around P as they sort around it.
        *pendingLess = Less(candidate);
        *pendingGreater = Greater(candidate);
        return best;
      }
      if (old[length] < cur[length]) {
        *pendingLess = candidate;
        pendingLess = &Greater(candidate);
        candidate = *pendingLess;
        lessLength = length;
      } else {
        *pendingGreater = candidate;
        pendingGreater = &Less(candidate);
        candidate = *pendingGreater;
        greaterLength = length;
      }
    }
    *pendingLess = NoPosition;
    *pendingGreater = NoPosition;
    return best;
  }

  const std::uint8_t* FData;
  std::size_t FSize;
  std::int32_t FWindow;
  unsigned FMaxMatch;
  TFinderShape FShape;
  std::vector<std::int32_t> FHead;
  std::vector<std::int32_t> FChildren;  // per ring slot: the less and the greater child
};

}  // namespace InstCompress
