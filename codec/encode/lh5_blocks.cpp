#include "codec/encode/lh5_blocks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "codec/encode/huffman_lengths.h"

namespace InstCompress {

namespace {

template <int N>
int UsedCount(const std::uint32_t (&Freq)[N], int& Last) {
  int used = 0;
  for (int s = 0; s < N; ++s)
    if (Freq[s] != 0) {
      ++used;
      Last = s;
    }
  return used;
}

// Canonical code words for the lengths (shorter first, then by symbol).
void CanonicalCodes(const std::uint8_t* Lengths, int Count, std::uint32_t* Codes) {
  std::uint32_t count[LH5::MaxCodeLength + 1] = {}, next[LH5::MaxCodeLength + 1] = {};
  for (int s = 0; s < Count; ++s) ++count[Lengths[s]];
  std::uint32_t code = 0;
  for (unsigned l = 1; l <= LH5::MaxCodeLength; ++l) {
    next[l] = code;
    code = (code + count[l]) << 1;
  }
  for (int s = 0; s < Count; ++s)
    if (Lengths[s] != 0) Codes[s] = next[Lengths[s]]++;
}

int TrimmedCount(const std::uint8_t* Lengths, int Count) {
  while (Count > 0 && Lengths[Count - 1] == 0) --Count;
  return Count;
}

// The lengths of a small code (code-length code or offset code): a count, then
// each length in 3 bits, 7 and up as 7 followed by a 1 bit per unit above 7 and
// a 0 bit.
void WriteSmallLengths(TBitWriter& Out, const std::uint8_t* Lengths, int Count, unsigned CountBits, int ZeroRunAfter) {
  const int n = TrimmedCount(Lengths, Count);
  Out.Put(static_cast<std::uint32_t>(n), CountBits);
  for (int i = 0; i < n;) {
    const unsigned k = Lengths[i++];
    if (k <= 6)
      Out.Put(k, 3);
    else
      Out.Put((1u << (k - 3)) - 2, k - 3);
    if (i == ZeroRunAfter) {
      while (i < n && i < ZeroRunAfter + 3 && Lengths[i] == 0) ++i;
      Out.Put(static_cast<std::uint32_t>(i - ZeroRunAfter), 2);
    }
  }
}

// Walks the literal/length code's lengths as items of the code-length code,
// calling Emit(item, extra value, extra bits) for each.
template <typename TEmit>
void ForEachLengthItem(const std::uint8_t* Lengths, int Count, TEmit Emit) {
  for (int i = 0; i < Count;) {
    const unsigned k = Lengths[i++];
    if (k != 0) {
      Emit(k + 2, 0u, 0u);
      continue;
    }
    unsigned run = 1;
    while (i < Count && Lengths[i] == 0) ++i, ++run;
    if (run <= 2) {
      for (unsigned r = 0; r < run; ++r) Emit(0u, 0u, 0u);
    } else if (run <= 18) {
      Emit(1u, run - 3, 4u);
    } else if (run == 19) {
      // 19 has no item of its own: one zero, then a run of 18.
      Emit(0u, 0u, 0u);
      Emit(1u, 15u, 4u);
    } else {
      Emit(2u, run - 20, LH5::SymbolCountBits);
    }
  }
}

// A code with one used symbol (or none) is sent as that symbol alone, with
// code words of no bits; Single is then the symbol, else -1.
template <int N>
void SetLengths(const std::uint32_t (&Freq)[N], std::uint8_t (&Lengths)[N], int& Single) {
  int last = 0;
  if (UsedCount(Freq, last) <= 1) {
    std::fill(Lengths, Lengths + N, 0);
    Single = last;
    return;
  }
  LimitedCodeLengths(Freq, N, LH5::MaxCodeLength, Lengths);
  Single = -1;
}

// The literal/length code's lengths, sent as items of the code-length code,
// which is sent first.
void WriteSymbolLengths(TBitWriter& Out, const std::uint8_t (&Lengths)[LH5::SymbolCount]) {
  const int n = TrimmedCount(Lengths, LH5::SymbolCount);
  std::uint32_t itemFreq[LH5::LengthCodeCount] = {};
  ForEachLengthItem(Lengths, n, [&](unsigned item, unsigned, unsigned) { ++itemFreq[item]; });
  std::uint8_t itemLengths[LH5::LengthCodeCount];
  int itemSingle;
  SetLengths(itemFreq, itemLengths, itemSingle);
  std::uint32_t itemCodes[LH5::LengthCodeCount] = {};
  if (itemSingle >= 0) {
    Out.Put(0, LH5::LengthCodeCountBits);
    Out.Put(static_cast<std::uint32_t>(itemSingle), LH5::LengthCodeCountBits);
  } else {
    CanonicalCodes(itemLengths, LH5::LengthCodeCount, itemCodes);
    WriteSmallLengths(Out, itemLengths, LH5::LengthCodeCount, LH5::LengthCodeCountBits, LH5::LengthCodeZeroRunAfter);
  }
  Out.Put(static_cast<std::uint32_t>(n), LH5::SymbolCountBits);
  ForEachLengthItem(Lengths, n, [&](unsigned item, unsigned extra, unsigned extraBits) {
    Out.Put(itemCodes[item], itemLengths[item]);
    Out.Put(extra, extraBits);
  });
}

// The literal/length code of a block that uses one symbol could be sent in the
// single-symbol form as well, but libarchive rejects a stream that does so,
// so that code gets a second symbol it never uses and both code words have 1 bit.
void SymbolLengths(const std::uint32_t (&Freq)[LH5::SymbolCount], std::uint8_t (&Lengths)[LH5::SymbolCount]) {
  int last = 0;
  if (UsedCount(Freq, last) > 1) {
    LimitedCodeLengths(Freq, LH5::SymbolCount, LH5::MaxCodeLength, Lengths);
    return;
  }
  std::fill(Lengths, Lengths + LH5::SymbolCount, 0);
  Lengths[last] = 1;
  Lengths[last == 0 ? 1 : 0] = 1;
}

// The estimated size in bits of coding Freq, its code's table included: the
// entropy of the symbols plus a rough size of the lengths' table.
class TBlockCostEstimate {
 public:
  TBlockCostEstimate() : FXLog2X(LH5MaxBlockSymbols + 1) {
    for (std::size_t x = 1; x < FXLog2X.size(); ++x) FXLog2X[x] = static_cast<float>(x * std::log2(double(x)));
  }
  template <int N>
  float Cost(const std::uint32_t* Freq, float TableBitsPerSymbol) const {
    std::uint32_t total = 0;
    float sum = 0;
    int used = 0;
    for (int s = 0; s < N; ++s) {
      total += Freq[s];
      sum += FXLog2X[Freq[s]];
      used += Freq[s] != 0;
    }
    return FXLog2X[total] - sum + TableBitsPerSymbol * static_cast<float>(used);
  }
  float XLog2X(std::uint32_t X) const { return FXLog2X[X]; }

 private:
  std::vector<float> FXLog2X;  // x log2 x, for 0 .. the most symbols of a block
};

}  // namespace

void TLH5Frequencies::Count(const TLH5Token* First, const TLH5Token* Last) {
  for (; First != Last; ++First) {
    const unsigned symbol = TokenSymbol(*First);
    ++Symbol[symbol];
    if (symbol >= 256) ++Offset[OffsetSymbol(TokenOffset(*First))];
  }
}

TLH5CodeLengths::TLH5CodeLengths(const TLH5Frequencies& Freq) {
  SymbolLengths(Freq.Symbol, Symbol);
  SetLengths(Freq.Offset, Offset, OffsetSingle);
}

namespace {

// The estimate's bits per block for its fixed fields, and per used symbol
// for its tables.
constexpr float BlockHeaderBits = 60;
constexpr float TableBitsPerSymbol = 4;

const TBlockCostEstimate& CostEstimate() {
  static const TBlockCostEstimate estimate;
  return estimate;
}

// The estimated size in bits of a block coding Freq: its fixed fields, its
// symbols and its tables.
float EstimatedBlockBits(const TLH5Frequencies& Freq) {
  return BlockHeaderBits + CostEstimate().Cost<LH5::SymbolCount>(Freq.Symbol, TableBitsPerSymbol) +
         CostEstimate().Cost<LH5::OffsetCount>(Freq.Offset, TableBitsPerSymbol);
}

// The same estimate for a block whose tokens come and go one at a time, kept
// up to date by each: the two symbols a token changes, not the whole alphabet.
class TRunningEstimate {
 public:
  TRunningEstimate(const TLH5Token* First, const TLH5Token* Last) {
    for (; First != Last; ++First) Add(*First);
  }

  void Add(TLH5Token Token) { Change(Token, 1); }
  void Remove(TLH5Token Token) { Change(Token, -1); }
  double Bits() const { return BlockHeaderBits + FSymbols.Bits(FEstimate) + FOffsets.Bits(FEstimate); }

 private:
  // One code's part: its total count, the sum of n log2 n over its counts, and its used symbols.
  struct TPart {
    std::uint32_t Total = 0;
    double Sum = 0;
    int Used = 0;

    void Change(const TBlockCostEstimate& Estimate, std::uint32_t& Count, int By) {
      Sum -= Estimate.XLog2X(Count);
      Used -= Count != 0;
      Count += static_cast<std::uint32_t>(By);
      Total += static_cast<std::uint32_t>(By);
      Sum += Estimate.XLog2X(Count);
      Used += Count != 0;
    }
    double Bits(const TBlockCostEstimate& Estimate) const {
      return Estimate.XLog2X(Total) - Sum + TableBitsPerSymbol * Used;
    }
  };

  void Change(TLH5Token Token, int By) {
    const unsigned symbol = TokenSymbol(Token);
    FSymbols.Change(FEstimate, FFreq.Symbol[symbol], By);
    if (symbol >= 256) FOffsets.Change(FEstimate, FFreq.Offset[OffsetSymbol(TokenOffset(Token))], By);
  }

  const TBlockCostEstimate& FEstimate = CostEstimate();
  TLH5Frequencies FFreq;
  TPart FSymbols;
  TPart FOffsets;
};

// A dynamic program over the grid points finds the cheapest set of blocks by
// the estimate, taken on the differences of running frequency counts. Its
// work grows with the square of the points per longest block: a grid of 1,024
// takes four times the time of 2,048 and saves some 0.1 % on machine code;
// 512 saves another 0.07 % at four times again, but not once TEndRefiner has
// moved the ends (level 9): there grids of 512 and 256 came out as large.
std::vector<std::size_t> GridBlockEnds(const TLH5Token* Tokens, std::size_t Count, std::size_t Grid) {
  const std::size_t MaxSteps = LH5MaxBlockSymbols / Grid;
  const std::size_t points = (Count + Grid - 1) / Grid;  // grid points after 0
  std::vector<TLH5Frequencies> running(points + 1);
  for (std::size_t p = 1; p <= points; ++p) {
    running[p] = running[p - 1];
    running[p].Count(Tokens + (p - 1) * Grid, Tokens + std::min(Count, p * Grid));
  }
  std::vector<float> best(points + 1, std::numeric_limits<float>::max());
  std::vector<std::size_t> from(points + 1, 0);
  best[0] = 0;
  TLH5Frequencies block;
  for (std::size_t p = 1; p <= points; ++p) {
    for (std::size_t q = p - 1;; --q) {
      for (unsigned s = 0; s < LH5::SymbolCount; ++s) block.Symbol[s] = running[p].Symbol[s] - running[q].Symbol[s];
      for (unsigned s = 0; s < LH5::OffsetCount; ++s) block.Offset[s] = running[p].Offset[s] - running[q].Offset[s];
      const float cost = best[q] + EstimatedBlockBits(block);
      if (cost < best[p]) {
        best[p] = cost;
        from[p] = q;
      }
      if (q == 0 || p - q == MaxSteps) break;
    }
  }
  std::vector<std::size_t> ends;
  for (std::size_t p = points; p != 0; p = from[p]) ends.push_back(std::min(Count, p * Grid));
  std::reverse(ends.begin(), ends.end());
  return ends;
}

// The grid's ends, made finer. Machine code changes its statistics at the
// edges of functions and tables, which seldom fall on the grid, and a short
// stretch of data amid code is best a block of its own, which the grid may not
// hold. Each round splits every block in two at the step where the estimate of
// the halves is least, when that is less than the block's; moves every end
// between two blocks to the step within one grid interval where the two cost
// least; and joins blocks that cost less as one. At level 9 on executables,
// two rounds in steps of 16 tokens take 0.25 % off the output for some 35 %
// more instructions (a third round gains nothing); only halving the grid of
// the dynamic program would come near, at four times its work per halving.
class TEndRefiner {
 public:
  TEndRefiner(const TLH5Token* Tokens, std::size_t Step, std::size_t Reach)
      : FTokens(Tokens), FStep(Step), FReach(Reach) {}

  // Bounds: 0, then the end of each block.
  void Refine(std::vector<std::size_t>& Bounds) const {
    for (int round = 0; round < Rounds; ++round) {
      Bounds = Split(Bounds);
      MoveEnds(Bounds);
      Bounds = Join(Bounds);
    }
  }

 private:
  static constexpr int Rounds = 2;

  TLH5Frequencies FrequenciesOf(std::size_t Begin, std::size_t End) const {
    TLH5Frequencies freq;
    freq.Count(FTokens + Begin, FTokens + End);
    return freq;
  }

  // Moves the tokens [Begin, End) from the start of Right to the end of Left.
  void Shift(TRunningEstimate& Left, TRunningEstimate& Right, std::size_t Begin, std::size_t End) const {
    for (std::size_t p = Begin; p < End; ++p) {
      Left.Add(FTokens[p]);
      Right.Remove(FTokens[p]);
    }
  }

  std::vector<std::size_t> Split(const std::vector<std::size_t>& Bounds) const {
    std::vector<std::size_t> out{0};
    for (std::size_t k = 1; k < Bounds.size(); ++k) {
      const std::size_t begin = Bounds[k - 1], end = Bounds[k];
      TRunningEstimate left(FTokens + begin, FTokens + begin), right(FTokens + begin, FTokens + end);
      double best = right.Bits();
      std::size_t at = begin;
      for (std::size_t p = begin + FStep; p + FStep <= end; p += FStep) {
        Shift(left, right, p - FStep, p);
        const double bits = left.Bits() + right.Bits();
        if (bits < best) {
          best = bits;
          at = p;
        }
      }
      if (at != begin) out.push_back(at);
      out.push_back(end);
    }
    return out;
  }

  // Each end goes to the step where the two blocks around it cost least,
  // and stays unless a step costs less than where it is.
  void MoveEnds(std::vector<std::size_t>& Bounds) const {
    for (std::size_t k = 1; k + 1 < Bounds.size(); ++k) {
      const std::size_t begin = Bounds[k - 1], middle = Bounds[k], end = Bounds[k + 1];
      std::size_t low = middle, high = middle;
      while (low >= begin + 2 * FStep && middle - low < FReach && end - (low - FStep) <= LH5MaxBlockSymbols)
        low -= FStep;
      while (high + 2 * FStep <= end && high - middle < FReach && high + FStep - begin <= LH5MaxBlockSymbols)
        high += FStep;
      TRunningEstimate left(FTokens + begin, FTokens + low), right(FTokens + low, FTokens + end);
      double best = std::numeric_limits<double>::max(), here = 0;
      std::size_t at = middle;
      for (std::size_t p = low;; p += FStep) {
        const double bits = left.Bits() + right.Bits();
        if (p == middle) here = bits;
        if (bits < best) {
          best = bits;
          at = p;
        }
        if (p == high) break;
        Shift(left, right, p, p + FStep);
      }
      if (best < here) Bounds[k] = at;
    }
  }

  // Joins by the blocks' counts: no token is visited twice.
  std::vector<std::size_t> Join(const std::vector<std::size_t>& Bounds) const {
    std::vector<std::size_t> out{0};
    TLH5Frequencies current = FrequenciesOf(0, Bounds[1]);
    for (std::size_t k = 1; k + 1 < Bounds.size(); ++k) {
      const TLH5Frequencies next = FrequenciesOf(Bounds[k], Bounds[k + 1]);
      TLH5Frequencies joined = current;
      for (unsigned s = 0; s < LH5::SymbolCount; ++s) joined.Symbol[s] += next.Symbol[s];
      for (unsigned s = 0; s < LH5::OffsetCount; ++s) joined.Offset[s] += next.Offset[s];
      if (Bounds[k + 1] - out.back() <= LH5MaxBlockSymbols &&
          EstimatedBlockBits(joined) < EstimatedBlockBits(current) + EstimatedBlockBits(next)) {
        current = joined;
        continue;
      }
      out.push_back(Bounds[k]);
      current = next;
    }
    out.push_back(Bounds.back());
    return out;
  }

  const TLH5Token* FTokens;
  std::size_t FStep;
  std::size_t FReach;
};

}  // namespace

std::vector<std::size_t> ChooseBlockEnds(const TLH5Token* Tokens, std::size_t Count, std::size_t Grid,
                                         std::size_t Step) {
  std::vector<std::size_t> ends = GridBlockEnds(Tokens, Count, Grid);
  if (Step == 0 || ends.empty()) return ends;
  std::vector<std::size_t> bounds{0};
  bounds.insert(bounds.end(), ends.begin(), ends.end());
  TEndRefiner(Tokens, Step, Grid).Refine(bounds);
  return {bounds.begin() + 1, bounds.end()};
}

double EstimatedBlockBits(const TLH5Token* First, const TLH5Token* Last) {
  TLH5Frequencies freq;
  freq.Count(First, Last);
  return EstimatedBlockBits(freq);
}

void WriteLH5Block(TBitWriter& Out, const TLH5Token* First, const TLH5Token* Last) {
  TLH5Frequencies freq;
  freq.Count(First, Last);
  const TLH5CodeLengths lengths(freq);
  std::uint32_t symbolCodes[LH5::SymbolCount] = {}, offsetCodes[LH5::OffsetCount] = {};
  CanonicalCodes(lengths.Symbol, LH5::SymbolCount, symbolCodes);
  CanonicalCodes(lengths.Offset, LH5::OffsetCount, offsetCodes);

  Out.Put(static_cast<std::uint32_t>(Last - First), LH5::BlockSizeBits);
  WriteSymbolLengths(Out, lengths.Symbol);
  if (lengths.OffsetSingle >= 0) {
    Out.Put(0, LH5::OffsetCountBits);
    Out.Put(static_cast<std::uint32_t>(lengths.OffsetSingle), LH5::OffsetCountBits);
  } else {
    WriteSmallLengths(Out, lengths.Offset, LH5::OffsetCount, LH5::OffsetCountBits, -1);
  }

  for (; First != Last; ++First) {
    const unsigned symbol = TokenSymbol(*First);
    Out.Put(symbolCodes[symbol], lengths.Symbol[symbol]);
    if (symbol < 256) continue;
    const unsigned offset = TokenOffset(*First);
    const unsigned j = OffsetSymbol(offset);
    const unsigned extraBits = LH5::OffsetExtraBits(j);
    Out.Put(offsetCodes[j] << extraBits | (offset & ((1u << extraBits) - 1)), lengths.Offset[j] + extraBits);
  }
}

}  // namespace InstCompress
