#include "codec/encode/lh5_segment.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "codec/encode/binary_trees.h"
#include "codec/encode/hash_chains.h"
#include "codec/encode/lh5_blocks.h"

namespace InstCompress {

namespace {

// How hard each level works (the columns: codec/encode/levels.h).
constexpr TLevelSettings LevelSettings[MaxLevel + 1] = {
    {},  // levels run from 1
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

// The data of a segment and the part of it to code: [Start, End).
struct TParseInput {
  const std::uint8_t* Data;
  std::size_t Start;
  std::size_t End;
};

unsigned MaxLengthAt(const TParseInput& In, std::size_t P) {
  return static_cast<unsigned>(std::min<std::size_t>(LH5::MaxMatch, In.End - P));
}

bool WorthAMatch(unsigned Length, unsigned Distance) {
  return Length > LH5::MinMatch || (Length == LH5::MinMatch && Distance < TooFarForThree);
}

// The finders look matches up by the bytes of the shortest.
static_assert(LH5::MinMatch == HashedBytes);

// The hash chains of the greedy and lazy parses, sized to the segment.
THashChainFinder ChainsFor(const TParseInput& In) {
  constexpr unsigned MaxHashBits = 15;
  return {ShapeForData(In.End, MaxHashBits, LH5::WindowSize), LH5::WindowSize};
}

void PrimeFinder(THashChainFinder& Finder, const TParseInput& In) {
  for (std::size_t p = 0; p < In.Start && p + LH5::MinMatch <= In.End; ++p) Finder.Insert(In.Data + p, p);
}

void InsertRange(THashChainFinder& Finder, const TParseInput& In, std::size_t From, std::size_t To) {
  for (std::size_t q = From; q < To && q + LH5::MinMatch <= In.End; ++q) Finder.Insert(In.Data + q, q);
}

// Greedy: the longest match at each position is taken.
std::vector<TLH5Token> ParseGreedy(const TParseInput& In, const TLevelSettings& Settings) {
  THashChainFinder finder = ChainsFor(In);
  PrimeFinder(finder, In);
  std::vector<TLH5Token> tokens;
  tokens.reserve((In.End - In.Start) / 2);
  for (std::size_t p = In.Start; p < In.End;) {
    unsigned length = 0, distance = 0;
    if (p + LH5::MinMatch <= In.End)
      length = finder.Search(In.Data + p, p, MaxLengthAt(In, p), Settings.Depth, Settings.Nice,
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
  THashChainFinder finder = ChainsFor(In);
  PrimeFinder(finder, In);
  std::vector<TLH5Token> tokens;
  tokens.reserve((In.End - In.Start) / 2);
  bool pending = false;  // the byte before p is not yet coded
  unsigned pendingLength = 0, pendingDistance = 0;
  std::size_t p = In.Start;
  for (; p < In.End;) {
    unsigned length = 0, distance = 0;
    if (p + LH5::MinMatch <= In.End) {
      if (pending && pendingLength >= Settings.Lazy) {
        finder.Insert(In.Data + p, p);
      } else {
        length = finder.Search(In.Data + p, p, MaxLengthAt(In, p), Settings.Depth, Settings.Nice,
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
// lengths gained as little. The passes settle in a local best that depends on
// the first parse: starting from the lazy parse instead, or keeping the better
// of both starts, took 0.05 % off machine code for 80 % more time. Pricing a
// block's rare symbols above their code length, for their part of the table,
// made the output larger.
//
// Inside a match of Nice bytes or more the finder records nothing: the path
// takes that match, and runs of repeated bytes cost little time per byte.

constexpr int OptimalPasses = 3;

struct TMatchList {
  std::vector<std::uint32_t> First;  // per position from Start: index of its first match; one more at the end
  std::vector<std::uint32_t> Items;  // length << 16 | distance, lengths increasing
};

TMatchList FindAllMatches(const TParseInput& In, const TLevelSettings& Settings) {
  TBinaryTreeFinder finder(In.Data, In.End, LH5::WindowSize, LH5::MaxMatch);
  for (std::size_t p = 0; p < In.Start && p + LH5::MinMatch <= In.End; ++p)
    finder.Insert(p, Settings.Depth, Settings.Nice);
  TMatchList list;
  const std::size_t count = In.End - In.Start;
  list.First.resize(count + 1);
  list.Items.reserve(count);
  for (std::size_t p = In.Start; p < In.End;) {
    list.First[p - In.Start] = static_cast<std::uint32_t>(list.Items.size());
    unsigned longest = 0;
    if (p + LH5::MinMatch <= In.End)
      longest = finder.Search(p, MaxLengthAt(In, p), Settings.Depth, Settings.Nice,
                              [&](unsigned length, unsigned d) { list.Items.push_back(length << 16 | d); });
    ++p;
    if (longest >= Settings.Nice) {
      const std::size_t end = p - 1 + longest;
      for (; p < end; ++p) {
        list.First[p - In.Start] = static_cast<std::uint32_t>(list.Items.size());
        if (p + LH5::MinMatch <= In.End) finder.Insert(p, Settings.Depth, Settings.Nice);
      }
    }
  }
  list.First[count] = static_cast<std::uint32_t>(list.Items.size());
  return list;
}

// Prices in bits of one block's symbols. A symbol its code lacks is priced a
// little above the longest code word, so that a pass may still take it up.
struct TPrices {
  std::uint8_t Symbol[LH5::SymbolCount];
  std::uint8_t Offset[LH5::OffsetCount];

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
      position += symbol < 256 ? 1 : symbol - LH5::MatchBias;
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
    unsigned length = LH5::MinMatch;
    for (std::uint32_t m = Matches.First[i]; m != Matches.First[i + 1]; ++m) {
      const unsigned longest = Matches.Items[m] >> 16, distance = Matches.Items[m] & 0xFFFF;
      const unsigned j = OffsetSymbol(distance - 1);
      const std::uint32_t offsetCost = here + prices.Offset[j] + LH5::OffsetExtraBits(j);
      for (; length <= longest; ++length) {
        const std::uint32_t cost = offsetCost + prices.Symbol[length + LH5::MatchBias];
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
  const TLevelSettings& settings = LevelSettings[ClampLevel(Level)];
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
