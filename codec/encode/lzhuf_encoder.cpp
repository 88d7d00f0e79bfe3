// LZHUF encoder: the stream of codec/lzhuf_format.h, which ExpandLZHUF reads.
//
// Each symbol is coded by its path in the adaptive tree, root first (a node
// at an even position is reached by bit 0, at the odd one after it by bit
// 1), and the tree is then updated exactly as the decoder updates it, so the
// two trees stay equal symbol by symbol.
//
// Matches reach back only into bytes of the input, never into the ring's
// initial spaces: decoders disagree on what the ring holds before the first
// byte (spaces, zeros), and a stream that never looks there reads the same
// in all of them.
//
// Matches are found through hash chains (hash_chains.h). The level sets how
// many chain links are followed and how matches are chosen: taken at once
// (greedy, levels 1 to 3), first compared with the match one byte later
// (lazy, 4 and 5: some 7 % smaller than greedy on text), or along the
// cheapest path through a block, priced by the tree's code lengths (6 to 9:
// another 1 to 2 % smaller than lazy, at about twice the time).
#include "codec/encode/lzhuf_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/encode/bit_writer.h"
#include "codec/encode/hash_chains.h"
#include "codec/encode/levels.h"
#include "codec/engine.h"
#include "codec/lzhuf_format.h"

namespace InstCompress {
namespace {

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

  // The code length of every symbol, as the tree stands.
  void CodeLengths(std::uint8_t (&lengths)[LZSymbols]) const {
    std::uint8_t depth[LZTreeSize];
    depth[LZRoot] = 0;
    // A node's children sit at lower positions than the node itself.
    for (int k = LZRoot; k >= 0; --k) {
      const int child = FChild[k];
      if (child >= LZTreeSize) {
        lengths[child - LZTreeSize] = depth[k];
      } else {
        depth[child] = depth[child + 1] = static_cast<std::uint8_t>(depth[k] + 1);
      }
    }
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

// How hard each level works (the columns: codec/encode/levels.h). The
// optimal parse is the priced one below.
constexpr TLevelSettings LevelSettings[MaxLevel + 1] = {
    {},  // levels run from 1
    {TLevelSettings::Greedy, 4, 16, 0, 0},
    {TLevelSettings::Greedy, 8, 32, 0, 0},
    {TLevelSettings::Greedy, 16, 60, 0, 0},
    {TLevelSettings::LazyParse, 16, 32, 32, 0},
    {TLevelSettings::LazyParse, 64, 60, 60, 0},
    {TLevelSettings::Optimal, 16, 32, 0, 0},
    {TLevelSettings::Optimal, 32, 60, 0, 0},
    {TLevelSettings::Optimal, 128, 60, 0, 0},
    {TLevelSettings::Optimal, 1024, 60, 0, 0},
};

// A length-3 match further back than this costs more than its literals.
constexpr int LZTooFar3 = 1024;

struct TMatch {
  int Length = 0;
  int Distance = 0;
};

class TLZHUFEncoder {
 public:
  explicit TLZHUFEncoder(const TLevelSettings& settings) : FSettings(settings) { FBuffer.resize(BufferSize); }

  void Run() {
    if (FSettings.Parse == TLevelSettings::Optimal) {
      RunPriced();
    } else {
      RunGreedyOrLazy();
    }
    GiveBytes(FBits.Finish().Bytes);
  }

 private:
  void RunGreedyOrLazy() {
    std::int64_t pos = 0;
    Fill(pos);
    TMatch current = Search(pos);
    while (pos < End()) {
      if (current.Length < LZMinMatch) {
        PutLiteral(At(pos));
        current = Advance(pos, 1);
        continue;
      }
      if (FSettings.Parse == TLevelSettings::LazyParse && current.Length < Lazy()) {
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
  }

  // The priced parse takes the input a block at a time. It gathers every
  // useful match at each position of the block (for each length the nearest
  // distance that has it), prices literals and match lengths by their code
  // lengths in the tree as it stands at the block's start and positions by
  // their fixed code, and codes the block along its cheapest path. The tree
  // changes with every symbol, but slowly once it has counted a few blocks,
  // so the prices of one block's start serve for all of it. A block is
  // smaller than the window, so its bytes stay in the buffer.
  static constexpr int PricedBlock = 4096;

  void RunPriced() {
    FMatchStart.resize(PricedBlock + 1);
    FCost.resize(PricedBlock + 1);
    FStep.resize(PricedBlock + 1);
    for (std::int64_t pos = 0;;) {
      Fill(pos);
      if (pos >= End()) return;
      const int length = CollectBlock(pos);
      PutCheapestPath(pos, length);
      pos += length;
    }
  }

  // Enters the positions of a block from start in the chains and gathers
  // their matches; returns the block's length. The positions inside a match
  // of Nice bytes or more are entered but not searched: the cheapest path
  // takes such a match whole.
  int CollectBlock(std::int64_t start) {
    FMatches.clear();
    int n = 0;
    for (int inside = 0; n < PricedBlock; ++n) {
      const std::int64_t pos = start + n;
      Fill(pos);
      if (pos >= End()) break;
      FMatchStart[n] = static_cast<std::uint32_t>(FMatches.size());
      if (inside > 0) {
        --inside;
        Insert(pos);
        continue;
      }
      const int longest = SearchAll(pos, static_cast<int>(std::min<std::int64_t>(PricedBlock - n, End() - pos)));
      if (longest >= Nice()) inside = longest - 1;
    }
    FMatchStart[n] = static_cast<std::uint32_t>(FMatches.size());
    return n;
  }

  // Enters pos in its chain and appends to FMatches, nearest first, each
  // match longer than those before it, up to room bytes; returns the longest
  // length found, or 0.
  int SearchAll(std::int64_t pos, int room) {
    const int most = std::min(LZMaxMatch, room);
    if (most < LZMinMatch || pos + LZMinMatch > End()) {
      Insert(pos);
      return 0;
    }
    return static_cast<int>(FChains.Search(Pointer(pos), static_cast<std::size_t>(pos), static_cast<unsigned>(most),
                                           FSettings.Depth, FSettings.Nice, [&](unsigned length, unsigned distance) {
                                             FMatches.push_back({static_cast<int>(length), static_cast<int>(distance)});
                                           }));
  }

  static int PositionBits(int distance) {
    return LZPositionCodes[(distance - 1) >> LZPositionLowBits].Length + LZPositionLowBits;
  }

  // Codes the n bytes from start along the cheapest path through their
  // literals and the matches CollectBlock gathered.
  void PutCheapestPath(std::int64_t start, int n) {
    std::uint8_t price[LZSymbols];
    FTree.CodeLengths(price);
    FCost[0] = 0;
    std::fill(FCost.begin() + 1, FCost.begin() + n + 1, UINT32_MAX);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t here = FCost[i];
      if (here + price[At(start + i)] < FCost[i + 1]) {
        FCost[i + 1] = here + price[At(start + i)];
        FStep[i + 1] = {1, 0};
      }
      int length = LZMinMatch;
      for (std::uint32_t k = FMatchStart[i]; k < FMatchStart[i + 1]; ++k) {
        const TMatch m = FMatches[k];
        const std::uint32_t position = here + static_cast<std::uint32_t>(PositionBits(m.Distance));
        for (; length <= m.Length; ++length) {
          const std::uint32_t cost = position + price[length + LZLengthBias];
          if (cost < FCost[i + length]) {
            FCost[i + length] = cost;
            FStep[i + length] = {length, m.Distance};
          }
        }
      }
    }
    // The path is found from its end; it is coded from its start.
    FPath.clear();
    for (int j = n; j > 0; j -= FStep[j].Length) FPath.push_back(FStep[j]);
    std::int64_t pos = start;
    for (auto step = FPath.rbegin(); step != FPath.rend(); ++step) {
      if (step->Length == 1) {
        PutLiteral(At(pos));
      } else {
        PutMatch(*step);
      }
      pos += step->Length;
    }
  }

  // The buffer holds the window before the current position and the input
  // after it; it moves back once the lookahead runs short.
  static constexpr std::int64_t BufferSize = 1 << 14;
  static constexpr std::int64_t History = LZRingSize + 64;
  // The chains' hash has a bucket per position of the window.
  static constexpr TFinderShape ChainShape{12, 2 * LZRingSize};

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
      const std::int32_t n = TakeCodecInput(FBuffer.data() + FFilled, static_cast<std::int32_t>(BufferSize - FFilled));
      if (n == 0) {
        FEnded = true;
        break;
      }
      FFilled += n;
    }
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
    FChains.Insert(Pointer(pos), static_cast<std::size_t>(pos));
  }

  // Enters pos in its chain and finds the longest match there, the nearest
  // of equal length.
  TMatch Search(std::int64_t pos) {
    const int most = static_cast<int>(std::min<std::int64_t>(LZMaxMatch, End() - pos));
    if (most < LZMinMatch) return {};
    int distance = 0;
    const auto length = static_cast<int>(FChains.Search(Pointer(pos), static_cast<std::size_t>(pos),
                                                        static_cast<unsigned>(most), FSettings.Depth, FSettings.Nice,
                                                        [&](unsigned, unsigned d) { distance = static_cast<int>(d); }));
    if (length == 0 || (length == LZMinMatch && distance > LZTooFar3)) return {};
    return {length, distance};
  }

  int Nice() const { return static_cast<int>(FSettings.Nice); }
  int Lazy() const { return static_cast<int>(FSettings.Lazy); }

  void PutSymbol(int c) {
    const TLZHUFTree::TCode code = FTree.Code(c);
    PutBits(code.Bits, code.Length);
    FTree.Update(c);
  }

  void PutLiteral(std::uint8_t b) { PutSymbol(b); }

  void PutMatch(const TMatch& m) {
    PutSymbol(m.Length + LZLengthBias);
    const int p = m.Distance - 1;
    const TLZPositionCode& upper = LZPositionCodes[p >> LZPositionLowBits];
    const int low = p & ((1 << LZPositionLowBits) - 1);
    PutBits(static_cast<std::uint32_t>(upper.Bits) << LZPositionLowBits | low, upper.Length + LZPositionLowBits);
  }

  // Output goes to the engine as it comes, some kilobytes at a time.
  static constexpr std::uint64_t OutputChunkBits = 8 * 8192;

  void PutBits(std::uint32_t Bits, int Count) {
    FBits.Put(Bits, static_cast<unsigned>(Count));
    if (FBits.BitCount() >= OutputChunkBits) GiveBytes(FBits.TakeWholeBytes());
  }

  static void GiveBytes(const std::vector<std::uint8_t>& Bytes) {
    GiveCodedOutput(Bytes.data(), Bytes.data() + Bytes.size());
  }

  TLevelSettings FSettings;
  TLZHUFTree FTree;
  TBitWriter FBits;
  std::vector<std::uint8_t> FBuffer;
  std::int64_t FBase = 0;    // input position of FBuffer[0]
  std::int64_t FFilled = 0;  // bytes of input in FBuffer
  bool FEnded = false;
  THashChainFinder FChains{ChainShape, LZRingSize};
  // The priced parse's block: the matches at each position (FMatches from
  // FMatchStart[i] to FMatchStart[i + 1]), and the cheapest cost of coding
  // the first i bytes with the step that ends there.
  std::vector<TMatch> FMatches;
  std::vector<std::uint32_t> FMatchStart;
  std::vector<std::uint32_t> FCost;
  std::vector<TMatch> FStep;
  std::vector<TMatch> FPath;
};

}  // namespace

void CompressLZHUF(std::int32_t Level) {
  const auto encoder = std::make_unique<TLZHUFEncoder>(LevelSettings[ClampLevel(Level)]);
  encoder->Run();
}

}  // namespace InstCompress
