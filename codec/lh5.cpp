// -lh5- decoder.
//
// The stream is the format of codec/lh5_format.h, with no end marker:
// decoding stops after the entry's expanded size.
//
// Reading (codec/bit_reader.h). The format reader holds 16 bits of lookahead
// and takes bytes after every read until it holds 16 again; once the engine
// reports the end of the input it takes no byte at all and shifts in zeros.
// The window takes bytes in bulk while the engine's input buffer holds at
// least eight, and asks the engine for a new buffer only when fewer than 16
// bits would remain after a drop.
//
// Writing (codec/history.h). Bytes are decoded into a straight history and
// handed to the engine's output buffer before every read that reaches the
// source stream, before every block header (where a bad table may stop the
// run) and whenever the history slides.
#include "codec/lh5.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "codec/bit_reader.h"
#include "codec/engine.h"
#include "codec/exceptions.h"
#include "codec/history.h"
#include "codec/lh5_format.h"
#include "rtl/memory.h"

namespace InstCompress {

namespace {

using LH5::LengthCodeCount;
using LH5::MatchBias;
using LH5::MaxCodeLength;
using LH5::MaxMatch;
using LH5::OffsetCount;
using LH5::SymbolCount;
using LH5::WindowSize;
// The most lengths a literal/length table lists: its count's largest value.
constexpr unsigned MaxStoredSymbolLengths = (1u << LH5::SymbolCountBits) - 1;
constexpr unsigned SymbolTableBits = 12;
constexpr unsigned SmallTableBits = 8;
// The bits the format reader holds after every read.
constexpr unsigned Lookahead = 16;

// Room decoded into before the history slides back to the start. Every
// slide moves the 8 KiB window; with 24 KiB of room that was a third of a
// byte moved per byte decoded, with 120 KiB it is a fifteenth, and decoding
// executables went some 4 % faster (paired runs of lh5_bench). A room of
// 8 KiB, to keep the history in the first-level cache beside the tables,
// gained nothing measurable.
// An entry smaller than that gets a room of its own size: the history is
// allocated for every entry, and a block of 130 KiB is one that allocators
// map and unmap from the system each time (the lh5 fuzz target, many small
// entries under ASan, spent half its time in the kernel doing so).
constexpr unsigned DecodeRoom = 120 * 1024;

unsigned DecodeRoomFor(std::int32_t ExpandedSize) {
  return static_cast<unsigned>(std::clamp<std::int32_t>(ExpandedSize, 1, static_cast<std::int32_t>(DecodeRoom)));
}

// Entries of the literal/length table of the hot path: the bits to drop in
// the low byte, the symbol in bits 16 to 24. With NodeFlag set, bits 16 to 25
// hold a tree node instead: the entry stands for code words longer than the
// table's width.
//
// A match entry may carry its offset too (CompleteFlag). The code word of a
// match symbol of L bits leaves 12 - L bits of the lookup for the offset's
// code word; where that word fits, the entry holds the offset's j (bits 8 to
// 11), the bits before the extra bits, L plus the offset's code length (bits
// 12 to 15), and, to drop, those and the extra bits together. The next
// symbol's lookup then waits for one table load per match instead of two:
// matches decode about as fast as literals. The table is built after the
// block header's offset code is read (TSymbolEntries); a match whose offset
// code word does not fit keeps the plain entry and reads its offset alone.
constexpr std::uint32_t NodeFlag = std::uint32_t{1} << 31;
constexpr std::uint32_t CompleteFlag = std::uint32_t{1} << 30;
constexpr std::uint32_t SymbolEntry(unsigned symbol, unsigned length) { return symbol << 16 | length; }
constexpr std::uint32_t NodeEntry(unsigned node) { return node << 16 | NodeFlag; }
constexpr std::uint32_t CompleteMatchPart(unsigned length, unsigned j, unsigned offsetLength) {
  const unsigned head = length + offsetLength;
  return CompleteFlag | head << 12 | j << 8 | (head + LH5::OffsetExtraBits(j));
}
// Literal entries are those below the first match entry.
constexpr std::uint32_t FirstMatchEntry = SymbolEntry(256, 0);
constexpr unsigned CodeBits(std::uint32_t e) { return e & 0xFF; }
constexpr unsigned EntryValue(std::uint32_t e) { return (e >> 16) & 0x3FF; }
constexpr unsigned CompleteOffsetSlot(std::uint32_t e) { return (e >> 8) & 0xF; }
constexpr unsigned CompleteHeadBits(std::uint32_t e) { return (e >> 12) & 0xF; }

// Entries of the offset table carry the code word and its extra bits as one
// field. The code word C of L bits and the x extra bits after it read, as
// one number of L + x bits, C * 2^x + extra; the distance back, offset + 1,
// is base + extra + 1. So the entry holds the total L + x and the adjustment
// base + 1 - C * 2^x (modulo 2^32), and the distance is the next L + x bits
// plus the adjustment: one peek, one add and one drop for the code word and
// the extra bits together. The alternative kept the offset's base and the
// number of extra bits, masked the extra bits out of a peek of both and
// dropped the two in turn: 6 % more instructions per entry decoded, on text
// and executables alike (cachegrind), though CPU time in paired runs moved
// by less than their noise.
// Bits 0 to 31: the adjustment; 32 to 39: L + x; 40 to 47: L; bit 63: a
// tree node, whose number is in bits 0 to 31.
constexpr std::uint64_t OffsetNodeFlag = std::uint64_t{1} << 63;
// The distance back of offset symbol j with extra bits 0.
constexpr std::uint32_t OffsetDistanceBase(unsigned j) { return LH5::OffsetBase(j) + 1; }
constexpr std::uint64_t OffsetEntry(unsigned j, unsigned length, unsigned code) {
  const unsigned extraBits = LH5::OffsetExtraBits(j);
  const std::uint32_t adjust = OffsetDistanceBase(j) - (code << extraBits);
  return std::uint64_t{length} << 40 | std::uint64_t{length + extraBits} << 32 | adjust;
}
constexpr std::uint64_t OffsetNodeEntry(unsigned node) { return OffsetNodeFlag | node; }
constexpr unsigned OffsetTotalBits(std::uint64_t e) { return (e >> 32) & 0xFF; }
constexpr unsigned OffsetCodeBits(std::uint64_t e) { return (e >> 40) & 0xFF; }
constexpr std::uint32_t OffsetAdjust(std::uint64_t e) { return static_cast<std::uint32_t>(e); }

// The largest number of bits one symbol takes: a 16-bit literal/length code
// word, a 16-bit offset code word and 12 extra bits.
constexpr unsigned MaxSymbolBits = 44;

}  // namespace

// Unit-level state of the decoder. LH5Window is the history buffer: the 8 KiB
// window, then the room bytes are decoded into (LH5History). The bit reader
// lives in ExpandLH5 and is passed down: held in registers, not here.
std::uint8_t* LH5Window = nullptr;
std::uint8_t* LH5SymbolLen = nullptr;
std::uint16_t* LH5SmallTable = nullptr;
std::uint16_t* LH5Left = nullptr;
std::uint16_t* LH5Right = nullptr;
std::uint32_t* LH5SymbolFast = nullptr;
std::uint64_t* LH5OffsetFast = nullptr;
std::uint8_t LH5SmallLen[129];
std::uint16_t LH5BlockLeft;
// Literals are most of the current block's symbols (LH5LiteralShare).
bool LH5MostlyLiterals;
TCodecHistory<WindowSize> LH5History;

namespace {

template <typename T>
void Allocate(T*& array, std::size_t count) {
  array = static_cast<T*>(rtl::GetMem(count * sizeof(T)));
}

template <typename T>
void Release(T*& array) {
  rtl::FreeMem(array);
  array = nullptr;
}

// Functions that are not inlined take the reader by value and return it, so
// that the decoding loop keeps it in registers: were its address taken, every
// byte stored to the history might alias it and it would live in memory.

// The exact path: the engine's input buffer holds fewer than eight bytes, or
// the input has ended. Bytes still in that buffer are taken as they come; a
// new buffer is asked for only while fewer than Lookahead bits are held, as
// the format reader would, after the bytes decoded so far went to the engine.
[[gnu::noinline]] TBitReader LH5RefillExactly(TBitReader b, const std::uint8_t* Produced) {
  while (b.Count < BulkRefillLeast) {
    if (!Codec.CodecInputEnded && Codec.InPos != Codec.InEnd) {
      b.AppendByte(*Codec.InPos++);
      continue;
    }
    if (b.Count >= Lookahead) break;
    if (!Codec.CodecInputEnded) LH5History.GiveUpTo(Produced);
    b.AppendCodecByte<TInputEnd::Final>();
  }
  return b;
}

// Restores the Lookahead bits: in bulk while the input buffer holds eight
// bytes, else exactly.
[[gnu::noinline]] TBitReader LH5Refill(TBitReader b, const std::uint8_t* Produced) {
  if (!Codec.CodecInputEnded && CanRefillBulk(Codec.InPos, Codec.InEnd)) {
    b.RefillBulk(Codec.InPos);
    return b;
  }
  return LH5RefillExactly(b, Produced);
}

// Drops n bits. Checked: keeps Lookahead bits, as the format reader does.
// Unchecked: within a symbol that started with MaxSymbolBits or more.
template <bool Checked>
inline void LH5Drop(TBitReader& b, unsigned n, const std::uint8_t* Produced) {
  b.Drop(n);
  if constexpr (Checked) {
    if (b.Count < Lookahead) [[unlikely]]
      b = LH5Refill(b, Produced);
  }
}

// Drops the next N bits and keeps Lookahead bits; within a block header,
// where everything decoded has gone to the engine.
void LH5FillBits(TBitReader& b, unsigned N) { LH5Drop<true>(b, N, LH5History.Given); }

// The next N bits (0 to 16) as a number, then drops them.
unsigned LH5GetBits(TBitReader& b, unsigned N) {
  const unsigned value = b.Peek(N);
  LH5FillBits(b, N);
  return value;
}

// Follows a long code word through the overflow tree: Bits are the input
// bits after the table lookup, 0 leading to LH5Left and 1 to LH5Right.
unsigned LH5WalkTree(unsigned Node, std::uint64_t Bits, unsigned Limit) {
  while (Node >= Limit) {
    Node = (Bits >> 63) ? LH5Right[Node] : LH5Left[Node];
    Bits <<= 1;
  }
  return Node;
}

[[gnu::noinline]] std::uint32_t LH5ResolveSymbol(std::uint32_t e, std::uint64_t Bits) {
  const unsigned symbol = LH5WalkTree(EntryValue(e), Bits << SymbolTableBits, SymbolCount);
  return SymbolEntry(symbol, LH5SymbolLen[symbol]);
}

[[gnu::noinline]] std::uint64_t LH5ResolveOffset(std::uint64_t e, std::uint64_t Bits) {
  const unsigned j = LH5WalkTree(OffsetAdjust(e), Bits << SmallTableBits, OffsetCount);
  const unsigned length = LH5SmallLen[j];
  return OffsetEntry(j, length, static_cast<unsigned>(Bits >> (BitWindowBits - length)));
}

// Entries of the two small tables (the code-length code, then the offset
// code): the symbol in the low byte and its code length above it, so that a
// lookup gives both; with SmallNodeFlag set, a tree node instead.
constexpr std::uint16_t SmallNodeFlag = 0x8000;
constexpr std::uint16_t SmallLeaf(unsigned symbol, unsigned length) {
  return static_cast<std::uint16_t>(length << 8 | symbol);
}
constexpr unsigned SmallSymbol(std::uint16_t e) { return e & 0xFF; }
constexpr unsigned SmallCodeBits(std::uint16_t e) { return e >> 8; }

// The offset table of the hot path, from LH5SmallTable.
void LH5BuildOffsetTable() {
  for (unsigned i = 0; i < (1u << SmallTableBits); ++i) {
    const std::uint16_t e = LH5SmallTable[i];
    const unsigned length = SmallCodeBits(e);
    LH5OffsetFast[i] = e & SmallNodeFlag ? OffsetNodeEntry(e & ~SmallNodeFlag)
                                         : OffsetEntry(SmallSymbol(e), length, i >> (SmallTableBits - length));
  }
}

// The number of code words of each length, 0 to 16.
using TLengthCounts = std::array<std::uint32_t, MaxCodeLength + 1>;

TLengthCounts CountLengths(unsigned SymbolCount_, const std::uint8_t* CodeLengths) {
  TLengthCounts count{};
  for (unsigned s = 0; s < SymbolCount_; ++s) ++count[CodeLengths[s]];
  return count;
}

// The first code word of each length, left-aligned in 16 bits (start[L]), and
// whether the code is complete: it fills the 16-bit space exactly. Counting
// in 32 bits also rejects the empty code and codes that fill it a whole
// number of times over.
bool LH5CodeStarts(const TLengthCounts& count, std::uint32_t (&start)[MaxCodeLength + 2]) {
  start[1] = 0;
  for (unsigned L = 1; L <= MaxCodeLength; ++L) start[L + 1] = start[L] + (count[L] << (MaxCodeLength - L));
  return start[MaxCodeLength + 1] == 1u << MaxCodeLength;
}

void RequireCompleteCode(const TLengthCounts& count) {
  std::uint32_t start[MaxCodeLength + 2];
  if (!LH5CodeStarts(count, start)) RaiseBadDecodeTable();
}

// Stores ValueAt(t) in the Weight entries from Entry on, t = 0.. The weights
// of a table are powers of two; from 4 on, four entries a step, which the
// compiler makes one vector store: std::fill_n, not knowing that, spent more
// on its ends than on the entries for the weights of most symbols (4 to 32).
template <typename Entry, typename ValueAt>
void FillRun(Entry* entry, unsigned Weight, ValueAt valueAt) {
  if (Weight < 4) {
    for (unsigned t = 0; t < Weight; ++t) entry[t] = valueAt(t);
    return;
  }
  for (unsigned t = 0; t < Weight; t += 4) {
    for (unsigned u = t; u < t + 4; ++u) entry[u] = valueAt(u);
  }
}

// A run of one value.
template <typename Entry>
auto Same(Entry Value) {
  return [Value](unsigned) { return Value; };
}

// How LH5MakeTable fills a table: the small tables with their leaves and
// nodes as above; the literal/length table with the entries of the hot path.
// FillLength fills the ranges of the Count symbols of one code length L, in
// the order of their code words, each 2^FreeBits entries wide.
struct TSmallEntries {
  using Entry = std::uint16_t;
  static Entry Node(unsigned Node) { return static_cast<Entry>(SmallNodeFlag | Node); }
  static unsigned NodeOf(Entry e) { return e & ~SmallNodeFlag; }
  static void FillLength(Entry* entry, const std::uint16_t* Symbols, unsigned Count, unsigned L, unsigned FreeBits) {
    for (unsigned k = 0; k < Count; ++k, entry += 1u << FreeBits)
      FillRun(entry, 1u << FreeBits, Same(SmallLeaf(Symbols[k], L)));
  }
};

// Literals take plain entries. The entries of a match symbol of length L take
// the 2^FreeBits endings of the lookup in turn (see CompleteFlag), which are
// the same for every match symbol of that length: they are worked out once,
// from the offset code's small table, and ORed with each symbol.
struct TSymbolEntries {
  using Entry = std::uint32_t;
  static Entry Node(unsigned Node) { return NodeEntry(Node); }
  static unsigned NodeOf(Entry e) { return EntryValue(e); }
  static void FillLength(Entry* entry, const std::uint16_t* Symbols, unsigned Count, unsigned L, unsigned FreeBits) {
    const unsigned weight = 1u << FreeBits;
    unsigned k = 0;
    for (; k < Count && Symbols[k] < 256; ++k, entry += weight)
      FillRun(entry, weight, Same(SymbolEntry(Symbols[k], L)));
    if (k == Count) return;
    Entry endings[1u << (SymbolTableBits - 1)];
    for (unsigned t = 0; t < weight; ++t) {
      // The offset code word's first bits, as an index of its small table.
      const std::uint16_t e = LH5SmallTable[FreeBits <= SmallTableBits ? t << (SmallTableBits - FreeBits)
                                                                       : t >> (FreeBits - SmallTableBits)];
      const bool fits = !(e & SmallNodeFlag) && SmallCodeBits(e) <= FreeBits;
      endings[t] = fits ? CompleteMatchPart(L, SmallSymbol(e), SmallCodeBits(e)) : L;
    }
    for (; k < Count; ++k, entry += weight) {
      const Entry symbol = SymbolEntry(Symbols[k], 0);
      FillRun(entry, weight, [&endings, symbol](unsigned t) { return endings[t] | symbol; });
    }
  }
};

// Builds LookupTable (2^TableBits entries) and the overflow tree of the
// canonical code with the given lengths, counted in Count; the code is
// complete (RequireCompleteCode).
template <typename Entries>
void LH5MakeTable(unsigned SymbolCount_, const std::uint8_t* CodeLengths, const TLengthCounts& count,
                  unsigned TableBits, typename Entries::Entry* LookupTable) {
  std::uint32_t start[MaxCodeLength + 2];
  LH5CodeStarts(count, start);
  std::uint32_t weight[MaxCodeLength + 1];
  for (unsigned L = 1; L <= MaxCodeLength; ++L) weight[L] = 1u << (MaxCodeLength - L);

  // Lengths up to TableBits fill ranges of the table; the rest hang in a tree
  // under the entries from the first long code word on, which start empty (0).
  const unsigned shift = MaxCodeLength - TableBits;
  for (unsigned L = 1; L <= TableBits; ++L) {
    start[L] >>= shift;
    weight[L] >>= shift;
  }
  std::fill(LookupTable + (start[TableBits + 1] >> shift), LookupTable + (1u << TableBits), 0);

  // The symbols in the order of their code words: by length, then by symbol
  // (a counting sort). Taking them so, the table fills from its first entry
  // up, one length at a time, and every range of one length has the same
  // size. The alternative took the symbols in their own order, where each
  // range has the size of a length that changes from one symbol to the
  // next, and the fills' ends mispredict: block headers took 7 % of the CPU
  // time of expanding executables (perf), and this order takes 57 % fewer
  // instructions and a sixth of the simulated mispredictions (cachegrind).
  std::uint16_t sorted[MaxStoredSymbolLengths];
  unsigned end[MaxCodeLength + 1];
  end[0] = count[0];
  for (unsigned L = 1; L <= MaxCodeLength; ++L) end[L] = end[L - 1] + count[L];
  {
    unsigned next[MaxCodeLength + 1];
    for (unsigned L = 0; L <= MaxCodeLength; ++L) next[L] = end[L] - count[L];
    for (unsigned s = 0; s < SymbolCount_; ++s) sorted[next[CodeLengths[s]]++] = static_cast<std::uint16_t>(s);
  }

  for (unsigned L = 1; L <= TableBits; ++L) {
    Entries::FillLength(LookupTable + start[L], sorted + end[L - 1], count[L], L, TableBits - L);
  }

  unsigned i = end[TableBits];
  unsigned nextNode = SymbolCount_;
  const auto newNode = [&nextNode] {
    LH5Left[nextNode] = LH5Right[nextNode] = 0;
    return nextNode++;
  };
  for (unsigned L = TableBits + 1; L <= MaxCodeLength; ++L) {
    for (; i < end[L]; ++i) {
      // The code word's bits after the first TableBits, from bit 15 down.
      std::uint32_t code = start[L] << TableBits;
      auto& root = LookupTable[start[L] >> shift];
      if (root == 0) root = Entries::Node(newNode());
      std::uint16_t* slot = &((code & 0x8000) ? LH5Right : LH5Left)[Entries::NodeOf(root)];
      for (unsigned k = L - TableBits - 1; k > 0; --k) {
        code <<= 1;
        if (*slot == 0) *slot = static_cast<std::uint16_t>(newNode());
        slot = &((code & 0x8000) ? LH5Right : LH5Left)[*slot];
      }
      *slot = sorted[i];
      start[L] += weight[L];
    }
  }
}

// One code length in the 3-bit form of the small codes.
unsigned LH5ReadSmallLength(TBitReader& b) {
  const unsigned top = b.Peek(16);
  unsigned length = top >> 13;
  if (length == 7) {
    for (unsigned mask = 1u << 12; mask != 0 && (top & mask) != 0; mask >>= 1) ++length;
  }
  if (length > MaxCodeLength) RaiseBadDecodeTable();
  LH5FillBits(b, length < 7 ? 3 : length - 3);
  return length;
}

// ZeroRunAfter: the number of lengths after which a 2-bit zero run follows, or -1.
void LH5ReadSmallLengths(TBitReader& b, unsigned SymbolCount_, unsigned FieldBits, int ZeroRunAfter) {
  const unsigned n = LH5GetBits(b, FieldBits);
  if (n == 0) {
    const unsigned single = LH5GetBits(b, FieldBits);
    if (single >= SymbolCount_) RaiseBadDecodeTable();
    std::fill_n(LH5SmallTable, 1u << SmallTableBits, SmallLeaf(single, 0));
    std::fill_n(LH5SmallLen, LengthCodeCount, 0);
    return;
  }
  // At most 31 lengths (a zero run can only overshoot a count below 6).
  unsigned i = 0;
  while (i < n) {
    LH5SmallLen[i++] = static_cast<std::uint8_t>(LH5ReadSmallLength(b));
    if (static_cast<int>(i) == ZeroRunAfter) {
      for (unsigned zeros = LH5GetBits(b, 2); zeros > 0; --zeros) LH5SmallLen[i++] = 0;
    }
  }
  if (i < LengthCodeCount) std::fill(LH5SmallLen + i, LH5SmallLen + LengthCodeCount, 0);
  const TLengthCounts count = CountLengths(SymbolCount_, LH5SmallLen);
  RequireCompleteCode(count);
  LH5MakeTable<TSmallEntries>(SymbolCount_, LH5SmallLen, count, SmallTableBits, LH5SmallTable);
}

// The literal/length code as read: its lengths are in LH5SymbolLen. Its
// table is built after the offset code is read, which its match entries
// take in (TSymbolEntries).
struct TSymbolCode {
  bool Single;      // one symbol, whose code word has no bits
  unsigned Symbol;  // that symbol
  TLengthCounts Count;
};

// Reads the literal/length code's lengths and counts them; raises where the
// code is not complete, before anything after it is read.
TSymbolCode LH5ReadSymbolLengths(TBitReader& b) {
  const unsigned n = LH5GetBits(b, LH5::SymbolCountBits);
  if (n == 0) {
    const unsigned single = LH5GetBits(b, LH5::SymbolCountBits);
    if (single >= SymbolCount) RaiseBadDecodeTable();
    std::fill_n(LH5SymbolLen, SymbolCount, 0);
    return {true, single, {}};
  }
  unsigned i = 0;
  while (i < n) {
    const std::uint16_t e = LH5SmallTable[b.Peek(SmallTableBits)];
    unsigned item = SmallSymbol(e);
    unsigned bits = SmallCodeBits(e);
    if (e & SmallNodeFlag) [[unlikely]] {
      item = LH5WalkTree(e & ~SmallNodeFlag, b.Bits << SmallTableBits, LengthCodeCount);
      bits = LH5SmallLen[item];
    }
    LH5FillBits(b, bits);
    if (item > 2) {
      LH5SymbolLen[i++] = static_cast<std::uint8_t>(item - 2);
      continue;
    }
    const unsigned zeros = item == 0 ? 1 : item == 1 ? LH5GetBits(b, 4) + 3u : LH5GetBits(b, 9) + 20u;
    if (i + zeros > MaxStoredSymbolLengths) RaiseBadDecodeTable();
    std::fill_n(LH5SymbolLen + i, zeros, 0);
    i += zeros;
  }
  if (i < SymbolCount) std::fill(LH5SymbolLen + i, LH5SymbolLen + SymbolCount, 0);
  // A 511th length has no symbol, and does not count.
  const TSymbolCode code{false, 0, CountLengths(SymbolCount, LH5SymbolLen)};
  RequireCompleteCode(code.Count);
  return code;
}

// The share of literals among a block's symbols that its code foretells, in
// 2^-16: a code word of L bits stands for a symbol that comes about once in
// 2^L.
unsigned LH5LiteralShare(const std::uint8_t* CodeLengths) {
  unsigned share = 0;
  for (unsigned s = 0; s < 256; ++s) share += CodeLengths[s] == 0 ? 0 : (1u << MaxCodeLength) >> CodeLengths[s];
  return share;
}

// From this share of literals on, the hot loop branches between literals and
// matches (see LH5DecodeFast).
constexpr unsigned MostlyLiterals = (1u << MaxCodeLength) * 4 / 5;

// Whether the hot loop has both ways. The launcher's image, built for size,
// keeps the branch alone: both cost it 1 KiB of its 96.
#ifdef __OPTIMIZE_SIZE__
constexpr bool BothWays = false;
#else
constexpr bool BothWays = true;
#endif

void LH5BuildSymbolTable(const TSymbolCode& Code) {
  if (Code.Single) {
    std::fill_n(LH5SymbolFast, 1u << SymbolTableBits, SymbolEntry(Code.Symbol, 0));
    LH5MostlyLiterals = Code.Symbol < 256;
    return;
  }
  if constexpr (BothWays) LH5MostlyLiterals = LH5LiteralShare(LH5SymbolLen) >= MostlyLiterals;
  LH5MakeTable<TSymbolEntries>(SymbolCount, LH5SymbolLen, Code.Count, SymbolTableBits, LH5SymbolFast);
}

// Reads a block header; the bytes decoded so far go to the engine first, as
// the header may raise ELZHBadDecodeTable.
[[gnu::noinline]] TBitReader LH5ReadBlockHeader(TBitReader b, const std::uint8_t* Produced) {
  LH5History.GiveUpTo(Produced);
  LH5BlockLeft = static_cast<std::uint16_t>(LH5GetBits(b, LH5::BlockSizeBits));
  LH5ReadSmallLengths(b, LengthCodeCount, LH5::LengthCodeCountBits, LH5::LengthCodeZeroRunAfter);
  const TSymbolCode symbols = LH5ReadSymbolLengths(b);
  LH5ReadSmallLengths(b, OffsetCount, LH5::OffsetCountBits, -1);
  LH5BuildOffsetTable();
  LH5BuildSymbolTable(symbols);
  return b;
}

// One literal/length symbol, 0..509, of the current block.
template <bool Checked>
inline unsigned LH5DecodeSymbol(TBitReader& b, const std::uint8_t* Produced) {
  std::uint32_t e = LH5SymbolFast[b.Peek(SymbolTableBits)];
  if (e & NodeFlag) [[unlikely]]
    e = LH5ResolveSymbol(e, b.Bits);
  // Here the offset is read on its own, as the format reader does.
  const unsigned symbol = EntryValue(e);
  LH5Drop<Checked>(b, e & CompleteFlag ? LH5SymbolLen[symbol] : CodeBits(e), Produced);
  return symbol;
}

// The distance back of one match, offset + 1 (1..8192). Checked, the code
// word is dropped before the extra bits are read, as the format reader does.
template <bool Checked>
inline unsigned LH5DecodeDistance(TBitReader& b, const std::uint8_t* Produced) {
  std::uint64_t e = LH5OffsetFast[b.Peek(SmallTableBits)];
  if (e & OffsetNodeFlag) [[unlikely]]
    e = LH5ResolveOffset(e, b.Bits);
  const unsigned total = OffsetTotalBits(e);
  if constexpr (Checked) {
    const unsigned codeBits = OffsetCodeBits(e);
    const unsigned code = b.Peek(codeBits);
    LH5Drop<true>(b, codeBits, Produced);
    const unsigned extraBits = total - codeBits;
    const unsigned extra = b.Peek(extraBits);
    LH5Drop<true>(b, extraBits, Produced);
    return OffsetAdjust(e) + (code << extraBits) + extra;
  } else {
    const unsigned distance = OffsetAdjust(e) + b.Peek(total);
    b.Drop(total);
    return distance;
  }
}

// The distance back of a match whose entry carries its offset; Bits are the
// reader's bits from the match's code word on.
// A table by j of the extra bits (high half) and the base distance (low
// half) spares the hot loop a branch on j = 0.
inline unsigned CompleteDistance(std::uint32_t e, std::uint64_t Bits) {
  static constexpr auto Slots = [] {
    std::array<std::uint32_t, 16> slots{};
    for (unsigned j = 0; j < OffsetCount; ++j) slots[j] = LH5::OffsetExtraBits(j) << 16 | OffsetDistanceBase(j);
    return slots;
  }();
  const std::uint32_t slot = Slots[CompleteOffsetSlot(e)];
  const TBitReader extra{Bits << CompleteHeadBits(e), BitWindowMostBits};
  return (slot & 0xFFFF) + extra.Peek(slot >> 16);
}

// Puts a literal or a match whose entry carries its offset (E, read from
// Bits) at Out, without a branch between the two: both store 16 bytes, a
// literal its byte and zeros, a match its first 16 bytes, and Out moves by 1
// or by the length. Only a match closer than 8 bytes or longer than 16 takes
// a branch. A literal's bytes come from a block of zeros: from just behind
// Out, they would be read across several recent stores, which are not
// forwarded to a load, and the load would wait for them.
inline std::uint8_t* LH5PutStep(std::uint8_t* Out, std::uint32_t E, std::uint64_t Bits) {
  static constexpr std::uint8_t Zeros[16] = {};
  // All ones for a match, zero for a literal.
  const std::uintptr_t match = 0 - static_cast<std::uintptr_t>(E >= CompleteFlag);
  const unsigned distance = CompleteDistance(E, Bits);
  const unsigned length = EntryValue(E) - MatchBias;
  // Below 8 only for a match: a literal's ~match is all ones.
  if ((distance | ~static_cast<unsigned>(match)) < 8) [[unlikely]] {
    CopyMatch(Out, distance, length);
    return Out + length;
  }
  const auto* const from = reinterpret_cast<const std::uint8_t*>(
      (reinterpret_cast<std::uintptr_t>(Out - distance) & match) | (reinterpret_cast<std::uintptr_t>(Zeros) & ~match));
  std::uint64_t head;
  std::memcpy(&head, from, 8);
  head |= (E >> 16) & ~match;
  std::memcpy(Out, &head, 8);
  std::memcpy(Out + 8, from + 8, 8);
  const unsigned size = 1 + ((length - 1) & static_cast<unsigned>(match));
  if (size > 16) [[unlikely]]
    CopyMatch(Out + 16, distance, size - 16);
  return Out + size;
}

// Decodes one symbol into Out and returns the end of its bytes.
template <bool Checked>
inline std::uint8_t* LH5DecodeInto(std::uint8_t* Out, TBitReader& b) {
  const unsigned symbol = LH5DecodeSymbol<Checked>(b, Out);
  if (symbol < 256) {
    *Out = static_cast<std::uint8_t>(symbol);
    return Out + 1;
  }
  const unsigned length = symbol - MatchBias;
  CopyMatch(Out, LH5DecodeDistance<Checked>(b, Out), length);
  return Out + length;
}

// How many symbols, up to BlockLeft (0 for 65,536), may be decoded from In on with a bulk
// load before each (In at least BulkLoadBytes before End). The load before a
// symbol starts at most BitWindowMostBits bits before the bits it consumes
// and every symbol before it consumed at most MaxSymbolBits.
unsigned LH5FastSymbols(const std::uint8_t* In, const std::uint8_t* End, unsigned BlockLeft) {
  const std::ptrdiff_t spare = 8 * (End - In - static_cast<std::ptrdiff_t>(BulkLoadBytes)) - BitWindowMostBits;
  const std::ptrdiff_t more = spare < 0 ? 0 : spare / MaxSymbolBits + 1;
  const std::ptrdiff_t inBlock = BlockLeft == 0 ? std::ptrdiff_t{1} << 16 : BlockLeft;
  return static_cast<unsigned>(std::min(1 + more, inBlock));
}

// The unchecked loop, for as long as the input buffer holds the eight bytes
// of the bulk load at the start of every symbol. That load leaves the top
// bits of the lookahead as they are, so the literal/length entry of the next
// symbol is looked up as soon as its bits are at the top, ahead of the load
// and of the copy of a match.
//
// Whether a symbol is a literal or a match follows no pattern that a branch
// predictor learns, and each wrong guess costs more than decoding a literal.
// So where a block mixes them, literals and matches that carry their offset
// go one way (LH5PutStep, WithoutBranch): 20 % less CPU time than with a
// branch between them on executables, 17 % on text (kvr extract of the 64
// MiB corpora, paired runs). Where literals are most of the symbols, the
// branch is mostly guessed right, and a literal costs some 60 % of what it
// costs without the branch, which stores 16 bytes and works out a distance
// for it too. The block's code foretells the share of literals
// (LH5LiteralShare), and from MostlyLiterals on the loop branches. On 16 MiB
// of random 7-bit bytes with repeats of 3 to 10 bytes here and there (kvr
// create --level 1), the two ways cost the same at about 80 % literals; the
// way without the branch took 30 % more time at 95 % literals and 21 % less
// at 67 % (kvr extract, paired runs, CPU time).
//
// What else lost, in paired runs against this loop:
// - Two literals per entry, wherever both code words fit in the 12 lookup
//   bits (a pass over the table after each block header), the loop storing
//   two bytes and advancing by one or two: 10 % slower on text and
//   executables, 13 % on near-random bytes. The advance of the output now
//   waits for the table load, and few pairs fit: literal code words average
//   7 bits on text and 8 on executables.
// - A second literal decoded from the same bulk load when the entry after a
//   literal is a literal too: no gain on text, 5 % slower on executables.
// - Without a branch while matches still looked up their offset in a table
//   of their own: no measurable change.
// - A literal without a branch read from just behind Out: 14 % slower (see
//   LH5PutStep).
// - Copying the first 32 bytes of a match unconditionally (16 now): no
//   measurable change, with 3 % more instructions.
//
// The loop counts down the symbols it may decode before it looks at the input
// again (LH5FastSymbols), rather than testing the input's end and the block's
// count after every symbol.
template <bool WithoutBranch>
std::uint8_t* LH5DecodeFast(std::uint8_t* Out, std::uint8_t* const Stop, TBitReader& b, std::uint16_t& BlockLeft) {
  static_assert(BulkRefillLeast >= MaxSymbolBits && BulkRefillLeast - MaxSymbolBits >= SymbolTableBits);
  std::uint8_t* in = Codec.InPos;
  unsigned left = LH5FastSymbols(in, Codec.InEnd, BlockLeft);
  // Taken from the block's count now and the symbols not decoded given back
  // at the end, so that the loop keeps one counter.
  BlockLeft = static_cast<std::uint16_t>(BlockLeft - left);
  const std::uint32_t* const symbolTable = LH5SymbolFast;
  std::uint32_t e = symbolTable[b.Peek(SymbolTableBits)];
  do {
    b.RefillBulk(in);
    if (e & NodeFlag) [[unlikely]]
      e = LH5ResolveSymbol(e, b.Bits);
    const std::uint64_t symbolBits = b.Bits;
    b.Drop(CodeBits(e));
    if (e - FirstMatchEntry < CompleteFlag - FirstMatchEntry) [[unlikely]] {
      // A match whose offset is read on its own.
      const unsigned length = EntryValue(e) - MatchBias;
      const unsigned distance = LH5DecodeDistance<false>(b, Out);
      e = symbolTable[b.Peek(SymbolTableBits)];
      CopyMatch(Out, distance, length);
      Out += length;
    } else if constexpr (WithoutBranch) {
      const std::uint32_t step = e;
      e = symbolTable[b.Peek(SymbolTableBits)];
      Out = LH5PutStep(Out, step, symbolBits);
    } else if (e < FirstMatchEntry) {
      const std::uint32_t literal = e >> 16;
      e = symbolTable[b.Peek(SymbolTableBits)];
      *Out++ = static_cast<std::uint8_t>(literal);
    } else {
      const unsigned length = EntryValue(e) - MatchBias;
      const unsigned distance = CompleteDistance(e, symbolBits);
      e = symbolTable[b.Peek(SymbolTableBits)];
      CopyMatch(Out, distance, length);
      Out += length;
    }
  } while (--left != 0 && Out < Stop);
  BlockLeft = static_cast<std::uint16_t>(BlockLeft + left);
  Codec.InPos = in;
  return Out;
}

// Decodes symbols into Out up to Stop (the last may run past it): unchecked
// while the input buffer holds eight bytes, after which it still holds a
// byte, so a lookahead left below 16 bits is restored from it, which is
// unobservable. Near the end of the buffer, at block headers and after the
// input ended, symbols are decoded checked, one at a time.
std::uint8_t* LH5DecodeUntil(std::uint8_t* Out, std::uint8_t* const Stop, TBitReader& b) {
  std::uint16_t blockLeft = LH5BlockLeft;
  while (Out < Stop) {
    if (b.Count < Lookahead) b = LH5Refill(b, Out);
    if (blockLeft == 0) [[unlikely]] {
      b = LH5ReadBlockHeader(b, Out);
      blockLeft = LH5BlockLeft;
    }
    if (!Codec.CodecInputEnded && CanRefillBulk(Codec.InPos, Codec.InEnd)) {
      if constexpr (BothWays) {
        Out = LH5MostlyLiterals ? LH5DecodeFast<false>(Out, Stop, b, blockLeft)
                                : LH5DecodeFast<true>(Out, Stop, b, blockLeft);
      } else {
        Out = LH5DecodeFast<false>(Out, Stop, b, blockLeft);
      }
    } else {
      --blockLeft;
      Out = LH5DecodeInto<true>(Out, b);
    }
  }
  LH5BlockLeft = blockLeft;
  return Out;
}

// Decodes symbols until ExpandedSize bytes are produced (a last match may
// run past it) and hands everything to the engine. Returns the reader.
TBitReader LH5DecodeSymbols(TBitReader b, std::int32_t ExpandedSize) {
  std::uint8_t* out = LH5History.First();
  std::uint8_t* const slidePoint = out + DecodeRoomFor(ExpandedSize);
  std::int64_t left = ExpandedSize;
  while (left > 0) {
    std::uint8_t* const start = out;
    out = LH5DecodeUntil(out, out + std::min<std::int64_t>(left, slidePoint - out), b);
    left -= out - start;
    if (out >= slidePoint) out = LH5History.Slide(out);
  }
  if (b.Count < Lookahead) b = LH5Refill(b, out);
  LH5History.GiveUpTo(out);
  return b;
}

// Gives back whole bytes taken beyond the 16 bits of lookahead, so the input
// stands where the format reader leaves it. They all come from the current
// input buffer: a new one is fetched only with fewer than 16 bits held.
void LH5ReturnLookahead(const TBitReader& b) { Codec.InPos -= b.BytesBeyond(Lookahead); }

// Allocates the working arrays and resets the block counter and the history.
void LH5AllocBuffers(std::int32_t ExpandedSize) {
  Allocate(LH5Window, HistoryBufferSize(WindowSize, DecodeRoomFor(ExpandedSize), MaxMatch + MatchCopyOverrun));
  Allocate(LH5Left, 2 * SymbolCount);
  Allocate(LH5Right, 2 * SymbolCount);
  Allocate(LH5SmallTable, std::size_t{1} << SmallTableBits);
  Allocate(LH5SymbolLen, MaxStoredSymbolLengths);
  Allocate(LH5SymbolFast, std::size_t{1} << SymbolTableBits);
  Allocate(LH5OffsetFast, std::size_t{1} << SmallTableBits);
  LH5BlockLeft = 0;
  LH5History.Begin(LH5Window);
}

// Releases every array that is allocated; safe after a partial allocation.
void LH5FreeBuffers() {
  Release(LH5Window);
  Release(LH5Left);
  Release(LH5Right);
  Release(LH5SmallTable);
  Release(LH5SymbolLen);
  Release(LH5SymbolFast);
  Release(LH5OffsetFast);
}

struct TLH5BuffersGuard {
  TLH5BuffersGuard() = default;
  ~TLH5BuffersGuard() { LH5FreeBuffers(); }
  TLH5BuffersGuard(const TLH5BuffersGuard&) = delete;
  TLH5BuffersGuard& operator=(const TLH5BuffersGuard&) = delete;
};

}  // namespace

void ExpandLH5(std::int32_t ExpandedSize) {
  if (ExpandedSize == 0) return;
  TLH5BuffersGuard guard;
  LH5AllocBuffers(ExpandedSize);
  // An empty reader that holds Lookahead zero bits, which the first fill
  // replaces by the first two stored bytes.
  TBitReader bits{0, Lookahead};
  LH5FillBits(bits, Lookahead);
  std::memset(LH5Window, ' ', WindowSize);
  bits = LH5DecodeSymbols(bits, ExpandedSize);
  LH5ReturnLookahead(bits);
}

}  // namespace InstCompress
