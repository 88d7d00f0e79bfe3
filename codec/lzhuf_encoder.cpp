// LZHUF encoder: LZSS over the 4096-byte ring with matches of 3 to 60 bytes,
// coded with the adaptive Huffman tree and the fixed position code that
// ExpandLZHUF reads (the -lh1- coding of LHA archivers).
//
// Symbols 0 to 255 are literals and 256 to 313 the match lengths 3 to 60.
// Each symbol is coded by its path in the adaptive tree, root first (a node
// at an even position is reached by bit 0, at the odd one after it by bit
// 1), and the tree is then updated exactly as the decoder updates it, so the
// two trees stay equal symbol by symbol. A match's position p (the distance
// back less one, 0 to 4095) follows its length: the upper six bits by the
// fixed prefix code, the lower six plain.
//
// Matches reach back only into bytes of the input, never into the ring's
// initial spaces: decoders disagree on what the ring holds before the first
// byte (spaces, zeros), and a stream that never looks there reads the same
// in all of them.
//
// Matches are found through hash chains over three bytes: Head holds the
// latest position of each hash, Prev the position before it with the same
// hash, for the 4096 positions of the window. The level sets how many chain
// links are followed and whether a match is taken at once (greedy) or first
// compared with the match one byte later (lazy), which gives a few per cent
// at the cost of a second search per match.
#include "codec/lzhuf_encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/engine.h"

namespace InstCompress {
namespace {

constexpr int LZRingSize = 4096;
constexpr int LZMaxMatch = 60;
constexpr int LZMinMatch = 3;
constexpr int LZSymbols = 256 + LZMaxMatch - LZMinMatch + 1;  // 314
constexpr int LZTreeSize = 2 * LZSymbols - 1;                 // 627 positions
constexpr int LZRoot = LZTreeSize - 1;
constexpr std::uint16_t LZMaxFreq = 0x8000;

// The adaptive tree, kept as the decoder keeps it: Freq by position in
// non-decreasing order with a sentinel after the root, Child the leaf
// (LZTreeSize + symbol) or the first of a node's two child positions, Parent
// the parent's position of each position and each leaf (LZTreeSize + symbol).
class TLZHUFTree {
 public:
  TLZHUFTree() {
    for (int c = 0; c < LZSymbols; ++c) {
      FFreq[c] = 1;
      FChild[c] = static_cast<std::int16_t>(c + LZTreeSize);
      FParent[c + LZTreeSize] = static_cast<std::int16_t>(c);
    }
    for (int i = 0, j = LZSymbols; j < LZTreeSize; i += 2, ++j) {
      FFreq[j] = static_cast<std::uint16_t>(FFreq[i] + FFreq[i + 1]);
      FChild[j] = static_cast<std::int16_t>(i);
      FParent[i] = FParent[i + 1] = static_cast<std::int16_t>(j);
    }
    FFreq[LZTreeSize] = 0xFFFF;
    FParent[LZRoot] = 0;
  }

  // The code of symbol c, root first in the low Length bits of Bits.
  struct TCode {
    std::uint32_t Bits;
    int Length;
  };
  TCode Code(int c) const {
    TCode code{0, 0};
    for (int k = FParent[c + LZTreeSize]; k != LZRoot; k = FParent[k]) code.Bits |= (k & 1u) << code.Length++;
    return code;
  }

  // Counts one more c, moving nodes so that Freq stays sorted.
  void Update(int c) {
    if (FFreq[LZRoot] == LZMaxFreq) Rebuild();
    int k = FParent[c + LZTreeSize];
    do {
      const std::uint16_t f = ++FFreq[k];
      if (f > FFreq[k + 1]) {
        int l = k + 1;
        while (f > FFreq[l + 1]) ++l;  // the last position of lower frequency
        FFreq[k] = FFreq[l];
        FFreq[l] = f;
        const int a = FChild[k];
        const int b = FChild[l];
        SetParent(a, l);
        SetParent(b, k);
        FChild[l] = static_cast<std::int16_t>(a);
        FChild[k] = static_cast<std::int16_t>(b);
        k = l;
      }
      k = FParent[k];
    } while (k != 0);
  }

 private:
  // Makes p the parent of the node or leaf that Child entry s names.
  void SetParent(int s, int p) {
    FParent[s] = static_cast<std::int16_t>(p);
    if (s < LZTreeSize) FParent[s + 1] = static_cast<std::int16_t>(p);
  }

  // Halves every leaf's frequency and builds the tree anew: leaves in their
  // old order, each new node after every node of equal frequency.
  void Rebuild() {
    int j = 0;
    for (int i = 0; i < LZTreeSize; ++i) {
      if (FChild[i] >= LZTreeSize) {
        FFreq[j] = static_cast<std::uint16_t>((FFreq[i] + 1) / 2);
        FChild[j] = FChild[i];
        ++j;
      }
    }
    for (int i = 0, n = LZSymbols; n < LZTreeSize; i += 2, ++n) {
      const auto f = static_cast<std::uint16_t>(FFreq[i] + FFreq[i + 1]);
      int k = n - 1;
      while (f < FFreq[k]) --k;
      ++k;
      std::memmove(&FFreq[k + 1], &FFreq[k], sizeof FFreq[0] * static_cast<std::size_t>(n - k));
      std::memmove(&FChild[k + 1], &FChild[k], sizeof FChild[0] * static_cast<std::size_t>(n - k));
      FFreq[k] = f;
      FChild[k] = static_cast<std::int16_t>(i);
    }
    for (int i = 0; i < LZTreeSize; ++i) SetParent(FChild[i], i);
  }

  std::uint16_t FFreq[LZTreeSize + 1];
  std::int16_t FChild[LZTreeSize];
  std::int16_t FParent[LZTreeSize + LZSymbols];
};

// The fixed code of a position's upper six bits: the decoder looks its next
// 8 bits up in a table (d_code, d_len) in which each upper value u owns a
// range of 2^(8 - Length) entries; the code is the range's first entry
// shifted down to Length bits.
struct TUpperCode {
  std::uint8_t Bits;
  std::uint8_t Length;
};

constexpr std::array<TUpperCode, 64> MakeUpperCodes() {
  struct TRow {
    int First, Count, Length;  // first table entry, upper values, code length
  };
  constexpr TRow rows[] = {{0x00, 1, 3}, {0x20, 3, 4}, {0x50, 8, 5}, {0x90, 12, 6}, {0xC0, 24, 7}, {0xF0, 16, 8}};
  std::array<TUpperCode, 64> codes{};
  int upper = 0;
  for (const TRow& row : rows) {
    for (int u = 0; u < row.Count; ++u, ++upper) {
      const int entry = row.First + (u << (8 - row.Length));
      codes[upper] = {static_cast<std::uint8_t>(entry >> (8 - row.Length)), static_cast<std::uint8_t>(row.Length)};
    }
  }
  return codes;
}

constexpr std::array<TUpperCode, 64> UpperCodes = MakeUpperCodes();

// Bits go out most significant first, a byte at a time into a buffer that
// is handed to the engine when full.
class TBitWriter {
 public:
  // Puts the low n bits of bits (n at most 32).
  void Put(std::uint32_t bits, int n) {
    FBits = (FBits << n) | (bits & ((std::uint64_t{1} << n) - 1));
    FCount += n;
    while (FCount >= 8) {
      FCount -= 8;
      FBuffer[FUsed++] = static_cast<std::uint8_t>(FBits >> FCount);
    }
    if (FUsed > BufferSize - 8) Flush();
  }

  // Pads the last byte with zero bits and hands everything over.
  void Finish() {
    if (FCount > 0) FBuffer[FUsed++] = static_cast<std::uint8_t>(FBits << (8 - FCount));
    FCount = 0;
    Flush();
  }

 private:
  static constexpr std::size_t BufferSize = 8192;

  void Flush() {
    GiveCodedOutput(FBuffer, FBuffer + FUsed);
    FUsed = 0;
  }

  std::uint64_t FBits = 0;
  int FCount = 0;
  std::size_t FUsed = 0;
  std::uint8_t FBuffer[BufferSize];
};

// How hard each level looks for matches.
struct TLevelSettings {
  int Chain;  // chain links followed per search
  int Nice;   // a match this long ends the search
  bool Lazy;  // compare a match with the one a byte later before taking it
};

constexpr TLevelSettings LevelSettings[10] = {
    {},  // levels run from 1
    {4, 16, false},  {8, 32, false},  {16, 60, false}, {16, 32, true},   {32, 60, true},
    {64, 60, true},  {128, 60, true}, {512, 60, true}, {4096, 60, true},
};

// A length-3 match further back than this costs more than its literals.
constexpr int LZTooFar3 = 1024;

struct TMatch {
  int Length = 0;
  int Distance = 0;
};

class TLZHUFEncoder {
 public:
  explicit TLZHUFEncoder(const TLevelSettings& settings) : FSettings(settings) {
    FHead.fill(-1);
    FBuffer.resize(BufferSize + CompareSlack);
  }

  void Run() {
    std::int64_t pos = 0;
    Fill(pos);
    TMatch current = Search(pos);
    while (pos < End()) {
      if (current.Length < LZMinMatch) {
        PutLiteral(At(pos));
        current = Advance(pos, 1);
        continue;
      }
      if (FSettings.Lazy && current.Length < FSettings.Nice) {
        const TMatch next = Advance(pos, 1);
        if (next.Length > current.Length) {
          PutLiteral(At(pos - 1));
          current = next;
          continue;
        }
        PutMatch(current);
        current = Advance(pos, current.Length - 1);
        continue;
      }
      PutMatch(current);
      current = Advance(pos, current.Length);
    }
    FBits.Finish();
  }

 private:
  // The buffer holds the window before the current position and the input
  // after it; it moves back once the lookahead runs short.
  static constexpr std::int64_t BufferSize = 1 << 14;
  static constexpr std::int64_t History = LZRingSize + 64;
  // Bytes past the input that the 8-byte compare may read (set to zero).
  static constexpr std::int64_t CompareSlack = LZMaxMatch + 8;
  static constexpr int HashBits = 12;

  std::uint8_t At(std::int64_t pos) const { return FBuffer[static_cast<std::size_t>(pos - FBase)]; }
  const std::uint8_t* Pointer(std::int64_t pos) const { return FBuffer.data() + (pos - FBase); }
  std::int64_t End() const { return FBase + FFilled; }

  // Makes sure the buffer holds pos and the LZMaxMatch bytes after it, or
  // everything up to the end of the input.
  void Fill(std::int64_t pos) {
    if (FEnded || pos + LZMaxMatch <= End()) return;
    const std::int64_t keep = std::max<std::int64_t>(FBase, pos - History);
    const std::int64_t drop = keep - FBase;
    std::memmove(FBuffer.data(), FBuffer.data() + drop, static_cast<std::size_t>(FFilled - drop));
    FBase = keep;
    FFilled -= drop;
    while (FFilled < BufferSize) {
      const std::int32_t n =
          TakeCodecInput(FBuffer.data() + FFilled, static_cast<std::int32_t>(BufferSize - FFilled));
      if (n == 0) {
        FEnded = true;
        break;
      }
      FFilled += n;
    }
    std::memset(FBuffer.data() + FFilled, 0, CompareSlack);
  }

  std::uint32_t Hash(std::int64_t pos) const {
    const std::uint8_t* p = Pointer(pos);
    const std::uint32_t v = p[0] | p[1] << 8 | p[2] << 16;
    return (v * 2654435761u) >> (32 - HashBits);
  }

  // Moves pos on by n, entering every position passed in the chains, and
  // returns the longest match at the new position.
  TMatch Advance(std::int64_t& pos, int n) {
    for (int i = 1; i < n; ++i) Insert(pos + i);
    pos += n;
    Fill(pos);
    return Search(pos);
  }

  void Insert(std::int64_t pos) {
    if (pos + LZMinMatch > End()) return;
    std::int32_t& head = FHead[Hash(pos)];
    FPrev[pos & (LZRingSize - 1)] = head;
    head = static_cast<std::int32_t>(pos);
  }

  // Enters pos in its chain and finds the longest match there, the nearest
  // of equal length.
  TMatch Search(std::int64_t pos) {
    TMatch best;
    const int most = static_cast<int>(std::min<std::int64_t>(LZMaxMatch, End() - pos));
    if (most < LZMinMatch) return best;
    const std::int32_t first = FHead[Hash(pos)];
    Insert(pos);
    const std::uint8_t* here = Pointer(pos);
    int chain = FSettings.Chain;
    for (std::int64_t candidate = first; candidate >= 0 && pos - candidate <= LZRingSize && chain-- > 0;
         candidate = FPrev[candidate & (LZRingSize - 1)]) {
      const std::uint8_t* there = Pointer(candidate);
      if (there[best.Length] != here[best.Length] || there[0] != here[0]) continue;
      const int length = std::min(most, CommonLength(there, here));
      if (length > best.Length) {
        best = {length, static_cast<int>(pos - candidate)};
        if (length >= FSettings.Nice || length == most) break;
      }
    }
    if (best.Length == LZMinMatch && best.Distance > LZTooFar3) best = {};
    return best;
  }

  // The number of equal bytes at a and b, counted to at least LZMaxMatch.
  static int CommonLength(const std::uint8_t* a, const std::uint8_t* b) {
    for (int n = 0; n < LZMaxMatch; n += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + n, 8);
      std::memcpy(&y, b + n, 8);
      if (x != y) {
        const std::uint64_t diff = x ^ y;
        const int bytes = std::endian::native == std::endian::little ? std::countr_zero(diff) / 8
                                                                      : std::countl_zero(diff) / 8;
        return n + bytes;
      }
    }
    return LZMaxMatch;
  }

  void PutSymbol(int c) {
    const TLZHUFTree::TCode code = FTree.Code(c);
    FBits.Put(code.Bits, code.Length);
    FTree.Update(c);
  }

  void PutLiteral(std::uint8_t b) { PutSymbol(b); }

  void PutMatch(const TMatch& m) {
    PutSymbol(256 + m.Length - LZMinMatch);
    const int p = m.Distance - 1;
    const TUpperCode& upper = UpperCodes[p >> 6];
    FBits.Put(static_cast<std::uint32_t>(upper.Bits) << 6 | (p & 0x3F), upper.Length + 6);
  }

  TLevelSettings FSettings;
  TLZHUFTree FTree;
  TBitWriter FBits;
  std::vector<std::uint8_t> FBuffer;
  std::int64_t FBase = 0;    // input position of FBuffer[0]
  std::int64_t FFilled = 0;  // bytes of input in FBuffer
  bool FEnded = false;
  std::array<std::int32_t, 1 << HashBits> FHead;
  std::array<std::int32_t, LZRingSize> FPrev{};
};

}  // namespace

void CompressLZHUF(std::int32_t Level) {
  const auto encoder = std::make_unique<TLZHUFEncoder>(LevelSettings[std::clamp<std::int32_t>(Level, 1, 9)]);
  encoder->Run();
}

}  // namespace InstCompress
