#include "codec/encode/lh5_segment.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "codec/encode/lh5_blocks.h"

namespace InstCompress {

namespace {

// How hard each level looks. Depth: candidates tried per position; Nice: a
// match this long ends the search; Lazy: no search at the next position when
// the pending match is this long (lazy levels only).
struct TLevelSettings {
  enum TParse { Greedy, LazyParse, Optimal } Parse;
  unsigned Depth;
  unsigned Nice;
  unsigned Lazy;
  std::size_t BlockGrid;  // block ends are first placed on multiples of this many tokens (see ChooseBlockEnds)
  std::size_t BlockStep;  // then moved in steps of this many tokens; 0: not moved
};

constexpr TLevelSettings LevelSettings[LH5MaxLevel + 1] = {
    {},
    {TLevelSettings::Greedy, 4, 32, 0, 2048, 0},
    {TLevelSettings::Greedy, 8, 64, 0, 2048, 0},
    {TLevelSettings::Greedy, 16, 128, 0, 2048, 0},
    {TLevelSettings::LazyParse, 16, 64, 32, 2048, 0},
    {TLevelSettings::LazyParse, 32, 128, 64, 2048, 0},
    {TLevelSettings::LazyParse, 64, 256, 128, 2048, 0},
    {TLevelSettings::LazyParse, 256, 256, 256, 2048, 0},
    {TLevelSettings::LazyParse, 1024, 256, 256, 2048, 0},
    {TLevelSettings::Optimal, 64, 256, 0, 1024, 16},
};

// A match of 3 bytes this far back or farther costs more than its three
// literals in nearly every block, so the greedy and lazy parses leave it.
constexpr unsigned TooFarForThree = 4096;

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bytes a and b have in common, up to Max.
unsigned CommonLength(const std::uint8_t* a, const std::uint8_t* b, unsigned Max) {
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

// The shape of a match finder's tables, sized to the data it searches: a
// hash of about one bucket per position, and a ring no longer than the data
// (the positions of data shorter than the ring never wrap). A small input then
// fills a few kilobytes of tables, not the half megabyte of a whole segment.
struct TFinderShape {
  unsigned HashBits;
  std::size_t RingSize;

  TFinderShape(std::size_t DataSize, unsigned MaxHashBits)
      : HashBits(std::clamp(static_cast<unsigned>(std::bit_width(DataSize)), 8u, MaxHashBits)),
        RingSize(std::min<std::size_t>(2 * LH5WindowSize, std::bit_ceil(std::max<std::size_t>(DataSize, 1)))) {}

  // The bucket of the three bytes at p.
  std::uint32_t Hash(const std::uint8_t* p) const {
    const std::uint32_t v = p[0] | p[1] << 8 | p[2] << 16;
    return (v * 0x9E3779B1u) >> (32 - HashBits);
  }
  std::size_t Slot(std::int32_t Position) const { return static_cast<std::size_t>(Position) & (RingSize - 1); }
};

// Hash chains over the window: Head holds the latest position of each hash of
// three bytes, Prev the position before with the same hash. Prev is a ring
// twice the window, so that the link of a position still in the window is
// never overwritten while a search can reach it.
class TMatchFinder {
 public:
  TMatchFinder(const std::uint8_t* Data, std::size_t Size)
      : FData(Data), FShape(Size, MaxHashBits), FHead(std::size_t{1} << FShape.HashBits, NoPosition),
        FPrev(FShape.RingSize) {}

  // Enters position P (P + 3 <= Size).
  void Insert(std::size_t P) {
    const std::uint32_t h = Hash(P);
    FPrev[FShape.Slot(static_cast<std::int32_t>(P))] = FHead[h];
    FHead[h] = static_cast<std::int32_t>(P);
  }

  // Searches the matches at P (P + 3 <= Size) of at most Max bytes, then
  // enters P. OnLonger(length, distance) is called for each match longer than
  // all found before it, the nearest first for a length. Returns the longest
  // length (0 when no match of 3 bytes or more exists).
  template <typename TOnLonger>
  unsigned Search(std::size_t P, unsigned Max, unsigned Depth, unsigned Nice, TOnLonger OnLonger) {
    const std::uint32_t h = Hash(P);
    const auto here = static_cast<std::int32_t>(P);
    const std::int32_t limit = here - LH5WindowSize;
    std::int32_t candidate = FHead[h];
    FPrev[FShape.Slot(here)] = candidate;
    FHead[h] = here;
    unsigned best = LH5MinMatch - 1;
    const std::uint8_t* const cur = FData + P;
    for (; candidate >= limit && Depth-- > 0; candidate = FPrev[FShape.Slot(candidate)]) {
      const std::uint8_t* const old = FData + candidate;
      if (old[best] != cur[best] || old[0] != cur[0]) continue;
      const unsigned length = CommonLength(old, cur, Max);
      if (length > best) {
        best = length;
        OnLonger(length, static_cast<unsigned>(here - candidate));
        if (length >= Nice || length == Max) break;
      }
    }
    return best >= LH5MinMatch ? best : 0;
  }

 private:
  static constexpr unsigned MaxHashBits = 15;
  static constexpr std::int32_t NoPosition = std::numeric_limits<std::int32_t>::min();

  std::uint32_t Hash(std::size_t P) const { return FShape.Hash(FData + P); }

  const std::uint8_t* FData;
  TFinderShape FShape;
  std::vector<std::int32_t> FHead;
  std::vector<std::int32_t> FPrev;
};

// Binary trees over the window, for the optimal parse. Each hash of three
// bytes roots a tree of the positions with that hash, ordered by the bytes
// that follow them; a node's children are older than the node. A search walks
// down from the newest position and, on the same walk, makes the position
// searched for the new root: the nodes that sort below it go to its left
// subtree, the others to its right. Every node on the way shares at least
// min(lessLength, greaterLength) bytes with the position, so each comparison
// starts there.
//
// The hash chains above look at every position with the same hash, most of
// which share only their first few bytes; the walk down the tree passes only
// positions that sort next to this one. For level 9 on 16 MiB of executables
// the chains at depth 1024 took 6.4 s of CPU, the tree at depth 64 3.3 s, for
// an output a little smaller. Unlike the chains, the tree is rebuilt by every
// search, so a position inside a long match still costs a walk (a short one:
// the root itself is the long match).
class TBinaryTreeFinder {
 public:
  TBinaryTreeFinder(const std::uint8_t* Data, std::size_t Size)
      : FData(Data), FSize(Size), FShape(Size, MaxHashBits), FHead(std::size_t{1} << FShape.HashBits, NoPosition),
        FChildren(2 * FShape.RingSize) {}

  // Enters position P (P + 3 <= Size).
  void Insert(std::size_t P, unsigned Depth, unsigned Nice) {
    Walk(P, MaxAt(P), Depth, Nice, [](unsigned, unsigned) {});
  }

  // As TMatchFinder::Search: reports each match longer than all before it,
  // the nearest first for a length, and enters P.
  template <typename TOnLonger>
  unsigned Search(std::size_t P, unsigned Max, unsigned Depth, unsigned Nice, TOnLonger OnLonger) {
    const unsigned best = Walk(P, Max, Depth, Nice, OnLonger);
    return best >= LH5MinMatch ? best : 0;
  }

 private:
  static constexpr unsigned MaxHashBits = 16;
  static constexpr std::int32_t NoPosition = std::numeric_limits<std::int32_t>::min();

  std::uint32_t Hash(std::size_t P) const { return FShape.Hash(FData + P); }
  unsigned MaxAt(std::size_t P) const { return static_cast<unsigned>(std::min<std::size_t>(LH5MaxMatch, FSize - P)); }
  std::int32_t& Less(std::int32_t Node) { return FChildren[2 * FShape.Slot(Node)]; }
  std::int32_t& Greater(std::int32_t Node) { return FChildren[2 * FShape.Slot(Node) + 1]; }

  template <typename TOnLonger>
  unsigned Walk(std::size_t P, unsigned Max, unsigned Depth, unsigned Nice, TOnLonger OnLonger) {
    const auto here = static_cast<std::int32_t>(P);
    const std::int32_t limit = here - LH5WindowSize;
    const std::uint32_t h = Hash(P);
    std::int32_t candidate = FHead[h];
    FHead[h] = here;
    std::int32_t* pendingLess = &Less(here);
    std::int32_t* pendingGreater = &Greater(here);
    unsigned lessLength = 0, greaterLength = 0, best = LH5MinMatch - 1;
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
  TFinderShape FShape;
  std::vector<std::int32_t> FHead;
  std::vector<std::int32_t> FChildren;  // per ring slot: the less and the greater child
};

// The data of a segment and the part of it to code: [Start, End).
struct TParseInput {
  const std::uint8_t* Data;
  std::size_t Start;
  std::size_t End;
};

unsigned MaxLengthAt(const TParseInput& In, std::size_t P) {
  return static_cast<unsigned>(std::min<std::size_t>(LH5MaxMatch, In.End - P));
}

bool WorthAMatch(unsigned Length, unsigned Distance) {
  return Length > LH5MinMatch || (Length == LH5MinMatch && Distance < TooFarForThree);
}

void PrimeFinder(TMatchFinder& Finder, const TParseInput& In) {
  for (std::size_t p = 0; p < In.Start && p + LH5MinMatch <= In.End; ++p) Finder.Insert(p);
}

void InsertRange(TMatchFinder& Finder, const TParseInput& In, std::size_t From, std::size_t To) {
  for (std::size_t q = From; q < To && q + LH5MinMatch <= In.End; ++q) Finder.Insert(q);
}

// Greedy: the longest match at each position is taken.
std::vector<TLH5Token> ParseGreedy(const TParseInput& In, const TLevelSettings& Settings) {
  TMatchFinder finder(In.Data, In.End);
  PrimeFinder(finder, In);
  std::vector<TLH5Token> tokens;
  tokens.reserve((In.End - In.Start) / 2);
  for (std::size_t p = In.Start; p < In.End;) {
    unsigned length = 0, distance = 0;
    if (p + LH5MinMatch <= In.End)
      length = finder.Search(p, MaxLengthAt(In, p), Settings.Depth, Settings.Nice,
                             [&](unsigned, unsigned d) { distance = d; });
    if (length != 0 && WorthAMatch(length, distance)) {
      tokens.push_back(MatchToken(length, distance));
      InsertRange(finder, In, p + 1, p + length);
      p += length;
    } else {
      tokens.push_back(LiteralToken(In.Data[p]));
      ++p;
    }
  }
  return tokens;
}

// Lazy: a match found at one position is held back while the next position
// offers a longer one, in which case the first byte goes out as a literal.
std::vector<TLH5Token> ParseLazy(const TParseInput& In, const TLevelSettings& Settings) {
  TMatchFinder finder(In.Data, In.End);
  PrimeFinder(finder, In);
  std::vector<TLH5Token> tokens;
  tokens.reserve((In.End - In.Start) / 2);
  bool pending = false;  // the byte before p is not yet coded
  unsigned pendingLength = 0, pendingDistance = 0;
  std::size_t p = In.Start;
  for (; p < In.End;) {
    unsigned length = 0, distance = 0;
    if (p + LH5MinMatch <= In.End) {
      if (pending && pendingLength >= Settings.Lazy) {
        finder.Insert(p);
      } else {
        length = finder.Search(p, MaxLengthAt(In, p), Settings.Depth, Settings.Nice,
                               [&](unsigned, unsigned d) { distance = d; });
        if (length != 0 && !WorthAMatch(length, distance)) length = 0;
      }
    }
    if (pending && pendingLength != 0 && length <= pendingLength) {
      tokens.push_back(MatchToken(pendingLength, pendingDistance));
      InsertRange(finder, In, p + 1, p - 1 + pendingLength);
      p += pendingLength - 1;
      pending = false;
    } else {
      if (pending) tokens.push_back(LiteralToken(In.Data[p - 1]));
      pending = true;
      pendingLength = length;
      pendingDistance = distance;
      ++p;
    }
  }
  if (pending)
    tokens.push_back(pendingLength != 0 ? MatchToken(pendingLength, pendingDistance) : LiteralToken(In.Data[p - 1]));
  return tokens;
}

// ---------------------------------------------------------------------------
// The optimal parse. Every match the finder reports is kept (for each
// position, the nearest match of each new longest length); then a shortest
// path through the positions, priced in bits by the codes of the blocks of
// the previous pass, picks the parse, and the blocks are chosen anew. The
// first pass prices the longest-match parse. Two passes after it take most of
// the gain, a third some 0.1 %; a fourth changes the size by hundredths of a
// percent. Prices from the frequencies (fractional bits) in place of the code
// lengths gained as little.
//
// Inside a match of Nice bytes or more the finder records nothing: the path
// takes that match, and runs of repeated bytes cost little time per byte.

constexpr int OptimalPasses = 3;

struct TMatchList {
  std::vector<std::uint32_t> First;  // per position from Start: index of its first match; one more at the end
  std::vector<std::uint32_t> Items;  // length << 16 | distance, lengths increasing
};

TMatchList FindAllMatches(const TParseInput& In, const TLevelSettings& Settings) {
  TBinaryTreeFinder finder(In.Data, In.End);
  for (std::size_t p = 0; p < In.Start && p + LH5MinMatch <= In.End; ++p)
    finder.Insert(p, Settings.Depth, Settings.Nice);
  TMatchList list;
  const std::size_t count = In.End - In.Start;
  list.First.resize(count + 1);
  list.Items.reserve(count);
  for (std::size_t p = In.Start; p < In.End;) {
    list.First[p - In.Start] = static_cast<std::uint32_t>(list.Items.size());
    unsigned longest = 0;
    if (p + LH5MinMatch <= In.End)
      longest = finder.Search(p, MaxLengthAt(In, p), Settings.Depth, Settings.Nice, [&](unsigned length, unsigned d) {
        list.Items.push_back(length << 16 | d);
      });
    ++p;
    if (longest >= Settings.Nice) {
      const std::size_t end = p - 1 + longest;
      for (; p < end; ++p) {
        list.First[p - In.Start] = static_cast<std::uint32_t>(list.Items.size());
        if (p + LH5MinMatch <= In.End) finder.Insert(p, Settings.Depth, Settings.Nice);
      }
    }
  }
  list.First[count] = static_cast<std::uint32_t>(list.Items.size());
  return list;
}

// Prices in bits of one block's symbols. A symbol its code lacks is priced a
// little above the longest code word, so that a pass may still take it up.
struct TPrices {
  std::uint8_t Symbol[LH5SymbolCount];
  std::uint8_t Offset[LH5OffsetCount];

  explicit TPrices(const TLH5CodeLengths& Lengths) {
    Fill(Lengths.Symbol, -1, Symbol, 9);
    Fill(Lengths.Offset, Lengths.OffsetSingle, Offset, 4);
  }

  template <int N>
  static void Fill(const std::uint8_t (&Lengths)[N], int Single, std::uint8_t (&Out)[N], std::uint8_t Flat) {
    if (Single >= 0) {
      std::fill(Out, Out + N, Flat);
      Out[Single] = 1;
      return;
    }
    const std::uint8_t missing = static_cast<std::uint8_t>(std::min(16, *std::max_element(Lengths, Lengths + N) + 2));
    for (int s = 0; s < N; ++s) Out[s] = Lengths[s] != 0 ? Lengths[s] : missing;
  }
};

// The prices of each block of a parse, and where in the data each block starts.
struct TBlockPrices {
  std::vector<TPrices> Prices;
  std::vector<std::size_t> Starts;  // data position of each block's first token
};

TBlockPrices PricesOfBlocks(const TParseInput& In, const std::vector<TLH5Token>& Tokens,
                            const TLevelSettings& Settings) {
  TBlockPrices out;
  std::size_t position = In.Start, begin = 0;
  for (std::size_t end : ChooseBlockEnds(Tokens.data(), Tokens.size(), Settings.BlockGrid, Settings.BlockStep)) {
    TLH5Frequencies freq;
    freq.Count(Tokens.data() + begin, Tokens.data() + end);
    out.Prices.emplace_back(TLH5CodeLengths(freq));
    out.Starts.push_back(position);
    for (; begin < end; ++begin) {
      const unsigned symbol = TokenSymbol(Tokens[begin]);
      position += symbol < 256 ? 1 : symbol - 253;
    }
  }
  return out;
}

std::vector<TLH5Token> ParseLongest(const TParseInput& In, const TMatchList& Matches) {
  std::vector<TLH5Token> tokens;
  for (std::size_t p = In.Start; p < In.End;) {
    const std::size_t i = p - In.Start;
    if (Matches.First[i] != Matches.First[i + 1]) {
      const std::uint32_t item = Matches.Items[Matches.First[i + 1] - 1];
      const unsigned length = item >> 16, distance = item & 0xFFFF;
      if (WorthAMatch(length, distance)) {
        tokens.push_back(MatchToken(length, distance));
        p += length;
        continue;
      }
    }
    tokens.push_back(LiteralToken(In.Data[p]));
    ++p;
  }
  return tokens;
}

std::vector<TLH5Token> ParseCheapest(const TParseInput& In, const TMatchList& Matches, const TBlockPrices& Blocks) {
  const std::size_t count = In.End - In.Start;
  struct TStep {
    std::uint32_t Cost;
    std::uint16_t Length;  // of the step that reaches this position: 1 for a literal
    std::uint16_t Distance;
  };
  std::vector<TStep> steps(count + 1, TStep{std::numeric_limits<std::uint32_t>::max(), 0, 0});
  steps[0].Cost = 0;
  std::size_t block = 0;
  for (std::size_t i = 0; i < count; ++i) {
    while (block + 1 < Blocks.Starts.size() && Blocks.Starts[block + 1] <= In.Start + i) ++block;
    const TPrices& prices = Blocks.Prices[block];
    const std::uint32_t here = steps[i].Cost;
    const std::uint32_t literal = here + prices.Symbol[In.Data[In.Start + i]];
    if (literal < steps[i + 1].Cost) steps[i + 1] = {literal, 1, 0};
    unsigned length = LH5MinMatch;
    for (std::uint32_t m = Matches.First[i]; m != Matches.First[i + 1]; ++m) {
      const unsigned longest = Matches.Items[m] >> 16, distance = Matches.Items[m] & 0xFFFF;
      const unsigned j = OffsetSymbol(distance - 1);
      const std::uint32_t offsetCost = here + prices.Offset[j] + (j > 1 ? j - 1 : 0);
      for (; length <= longest; ++length) {
        const std::uint32_t cost = offsetCost + prices.Symbol[length + 253];
        if (cost < steps[i + length].Cost)
          steps[i + length] = {cost, static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance)};
      }
    }
  }
  std::vector<TLH5Token> reversed;
  for (std::size_t i = count; i != 0; i -= steps[i].Length) {
    const TStep& step = steps[i];
    reversed.push_back(step.Length == 1 ? LiteralToken(In.Data[In.Start + i - 1])
                                        : MatchToken(step.Length, step.Distance));
  }
  return {reversed.rbegin(), reversed.rend()};
}

std::vector<TLH5Token> ParseOptimal(const TParseInput& In, const TLevelSettings& Settings) {
  const TMatchList matches = FindAllMatches(In, Settings);
  std::vector<TLH5Token> tokens = ParseLongest(In, matches);
  for (int pass = 0; pass < OptimalPasses; ++pass)
    tokens = ParseCheapest(In, matches, PricesOfBlocks(In, tokens, Settings));
  return tokens;
}

}  // namespace

TBitString EncodeLH5Segment(const std::uint8_t* Data, std::size_t PrimeSize, std::size_t Size, int Level) {
  const TLevelSettings& settings = LevelSettings[std::clamp(Level, LH5MinLevel, LH5MaxLevel)];
  const TParseInput in{Data, PrimeSize, Size};
  std::vector<TLH5Token> tokens;
  switch (settings.Parse) {
    case TLevelSettings::Greedy: tokens = ParseGreedy(in, settings); break;
    case TLevelSettings::LazyParse: tokens = ParseLazy(in, settings); break;
    case TLevelSettings::Optimal: tokens = ParseOptimal(in, settings); break;
  }
  TBitWriter out;
  std::size_t begin = 0;
  for (std::size_t end : ChooseBlockEnds(tokens.data(), tokens.size(), settings.BlockGrid, settings.BlockStep)) {
    WriteLH5Block(out, tokens.data() + begin, tokens.data() + end);
    begin = end;
  }
  return out.Finish();
}

}  // namespace InstCompress
