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
// Inside a match of Nice bytes or more the finder records nothing, and the
// path takes that match: the pricing passes jump over it, rather than pricing
// a literal and every shorter length at each of its positions.

constexpr int OptimalPasses = 3;

// A run: a match of Nice bytes or more from at most this far back. Inside a
// run the finder enters only the last Distance positions, which the next
// search needs to find the run going on at the same distance. Entering every
// position cost a walk with a full-length comparison each, only for the next
// position to take the node's place in the tree, as it shares the full length
// with it; with the jump above, this took 300 MiB of zeros from 14.8 s to 7.6 s
// (the rest was page faults, see ParseOptimal). What is lost are the positions
// whose bytes run past the end of the run by less than a match's length: 28
// bytes on 48 MiB of shared libraries, 1 on 32 MiB of text.
constexpr unsigned MaxRunDistance = 16;

// A segment whose longest-match parse, as blocks of the most tokens, is no
// smaller by the blocks' estimate than its bytes stored does not compress:
// the optimal passes and fine block ends cannot make it, and its tokens are
// written in the blocks of the default level. On 30 MiB of random bytes this
// took level 9 from 6.6 s to 0.9 s (level 6: 0.7 s), nearly all of it the
// match search.
bool Compresses(const TParseInput& In, const std::vector<TLH5Token>& Tokens) {
  double bits = 0;
  for (std::size_t begin = 0; begin < Tokens.size(); begin += LH5MaxBlockSymbols) {
    const std::size_t end = std::min(Tokens.size(), begin + LH5MaxBlockSymbols);
    bits += EstimatedBlockBits(Tokens.data() + begin, Tokens.data() + end);
  }
  return bits < 8.0 * static_cast<double>(In.End - In.Start);
}

struct TMatchList {
  std::vector<std::uint32_t> First;  // per position from Start: index of its first match; one more at the end
  std::vector<std::uint32_t> Items;  // length << 16 | distance, lengths increasing
};

// Fills List (of any content before) with the matches of In.
void FindAllMatches(const TParseInput& In, const TLevelSettings& Settings, TMatchList& List) {
  TBinaryTreeFinder finder(In.Data, In.End, LH5::WindowSize, LH5::MaxMatch);
  for (std::size_t p = 0; p < In.Start && p + LH5::MinMatch <= In.End; ++p)
    finder.Insert(p, Settings.Depth, Settings.Nice);
  const std::size_t count = In.End - In.Start;
  List.First.resize(count + 1);
  List.Items.clear();
  List.Items.reserve(count);
  for (std::size_t p = In.Start; p < In.End;) {
    List.First[p - In.Start] = static_cast<std::uint32_t>(List.Items.size());
    unsigned longest = 0;
    if (p + LH5::MinMatch <= In.End)
      longest = finder.Search(p, MaxLengthAt(In, p), Settings.Depth, Settings.Nice,
                              [&](unsigned length, unsigned d) { List.Items.push_back(length << 16 | d); });
    ++p;
    if (longest >= Settings.Nice) {
      const std::size_t end = p - 1 + longest;
      const unsigned distance = List.Items.back() & 0xFFFF;
      const std::size_t firstEntered = distance <= MaxRunDistance ? end - distance : p;
      for (; p < end; ++p) {
        List.First[p - In.Start] = static_cast<std::uint32_t>(List.Items.size());
        if (p >= firstEntered && p + LH5::MinMatch <= In.End) finder.Insert(p, Settings.Depth, Settings.Nice);
      }
    }
  }
  List.First[count] = static_cast<std::uint32_t>(List.Items.size());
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

// One position of the cheapest path: its cost in bits, and the step that
// reaches it.
struct TStep {
  std::uint32_t Cost;
  std::uint16_t Length;  // 1 for a literal
  std::uint16_t Distance;
};

// The positions [Ready, To] are made unreached. Only positions a step can
// reach are made so, not every position of the segment ahead of the pass:
// filling the whole table first took two thirds of level 9's time on zeros.
void MakeUnreached(TStep* Steps, std::size_t& Ready, std::size_t To) {
  for (; Ready <= To; ++Ready) Steps[Ready].Cost = std::numeric_limits<std::uint32_t>::max();
}

void Relax(TStep& Step, std::uint32_t Cost, unsigned Length, unsigned Distance) {
  if (Cost < Step.Cost) Step = {Cost, static_cast<std::uint16_t>(Length), static_cast<std::uint16_t>(Distance)};
}

std::uint32_t MatchCost(const TPrices& Prices, std::uint32_t Here, unsigned Length, unsigned Distance) {
  const unsigned j = OffsetSymbol(Distance - 1);
  return Here + Prices.Offset[j] + LH5::OffsetExtraBits(j) + Prices.Symbol[Length + LH5::MatchBias];
}

// Steps: room for a step per position and one more, of any content.
std::vector<TLH5Token> ParseCheapest(const TParseInput& In, const TMatchList& Matches, const TBlockPrices& Blocks,
                                     unsigned Nice, TStep* Steps) {
  const std::size_t count = In.End - In.Start;
  std::size_t ready = 0, block = 0;
  MakeUnreached(Steps, ready, 0);
  Steps[0].Cost = 0;
  for (std::size_t i = 0; i < count;) {
    while (block + 1 < Blocks.Starts.size() && Blocks.Starts[block + 1] <= In.Start + i) ++block;
    const TPrices& prices = Blocks.Prices[block];
    const std::uint32_t here = Steps[i].Cost;
    const std::uint32_t first = Matches.First[i], last = Matches.First[i + 1];
    if (first != last && Matches.Items[last - 1] >> 16 >= Nice) {
      // A match of Nice bytes or more is taken whole: nothing inside it is reached.
      const unsigned length = Matches.Items[last - 1] >> 16, distance = Matches.Items[last - 1] & 0xFFFF;
      ready = std::max(ready, i + length);
      MakeUnreached(Steps, ready, i + length);
      Relax(Steps[i + length], MatchCost(prices, here, length, distance), length, distance);
      i += length;
      continue;
    }
    MakeUnreached(Steps, ready, std::min(count, i + LH5::MaxMatch));
    Relax(Steps[i + 1], here + prices.Symbol[In.Data[In.Start + i]], 1, 0);
    unsigned length = LH5::MinMatch;
    for (std::uint32_t m = first; m != last; ++m) {
      const unsigned longest = Matches.Items[m] >> 16, distance = Matches.Items[m] & 0xFFFF;
      for (; length <= longest; ++length)
        Relax(Steps[i + length], MatchCost(prices, here, length, distance), length, distance);
    }
    ++i;
  }
  std::vector<TLH5Token> reversed;
  for (std::size_t i = count; i != 0; i -= Steps[i].Length) {
    const TStep& step = Steps[i];
    reversed.push_back(step.Length == 1 ? LiteralToken(In.Data[In.Start + i - 1])
                                        : MatchToken(step.Length, step.Distance));
  }
  return {reversed.rbegin(), reversed.rend()};
}

// Blocks: where the blocks of the parse are to end, the default level's way
// for a segment that does not compress.
std::vector<TLH5Token> ParseOptimal(const TParseInput& In, const TLevelSettings& Settings,
                                    const TLevelSettings*& Blocks) {
  // Each thread keeps its tables of matches and steps from segment to
  // segment (some 16 MiB while it lives). Fresh tables for each segment cost
  // a page fault per 4 KiB of them: on 300 MiB of zeros 4.5 s of user time
  // and as much of system time, where the work itself took 0.6 s.
  thread_local TMatchList matches;
  thread_local std::vector<TStep> steps;
  FindAllMatches(In, Settings, matches);
  std::vector<TLH5Token> tokens = ParseLongest(In, matches);
  if (!Compresses(In, tokens)) {
    Blocks = &LevelSettings[DefaultLevel];
    return tokens;
  }
  steps.resize(In.End - In.Start + 1);
  for (int pass = 0; pass < OptimalPasses; ++pass)
    tokens = ParseCheapest(In, matches, PricesOfBlocks(In, tokens, Settings), Settings.Nice, steps.data());
  return tokens;
}

}  // namespace

TBitString EncodeLH5Segment(const std::uint8_t* Data, std::size_t PrimeSize, std::size_t Size, int Level) {
  const TLevelSettings& settings = LevelSettings[ClampLevel(Level)];
  const TLevelSettings* blocks = &settings;
  const TParseInput in{Data, PrimeSize, Size};
  std::vector<TLH5Token> tokens;
  switch (settings.Parse) {
    case TLevelSettings::Greedy: tokens = ParseGreedy(in, settings); break;
    case TLevelSettings::LazyParse: tokens = ParseLazy(in, settings); break;
    case TLevelSettings::Optimal: tokens = ParseOptimal(in, settings, blocks); break;
  }
  TBitWriter out;
  std::size_t begin = 0;
  for (std::size_t end : ChooseBlockEnds(tokens.data(), tokens.size(), blocks->BlockGrid, blocks->BlockStep)) {
    WriteLH5Block(out, tokens.data() + begin, tokens.data() + end);
    begin = end;
  }
  return out.Finish();
}

}  // namespace InstCompress
