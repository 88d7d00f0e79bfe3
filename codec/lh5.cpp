// -lh5- decoder.
//
// The stream is read most significant bit first and is a sequence of blocks
// with no end marker; decoding stops after the entry's expanded size. A block
// starts with a 16-bit symbol count (0 stands for 65,536) and three code
// tables, each a list of code lengths from which the canonical code follows:
//
//   code-length code  5-bit count, lengths in a 3-bit form (7 = 7 plus a run
//                     of 1 bits ended by a 0), a 2-bit zero run after the
//                     third length; count 0: a 5-bit single symbol, no bits
//   literal/length    9-bit count, items in the code-length code: 0 = one
//                     zero, 1 = 3..18 zeros (4 bits), 2 = 20..531 zeros
//                     (9 bits), k = length k - 2; count 0: 9-bit single symbol
//   offset code       as the first, with 4-bit fields and no zero run
//
// Symbols 0..255 are literals, 256..509 matches of 3..256 bytes, each followed
// by an offset symbol j and j - 1 extra bits: offset 0, or 2^(j-1) + extra.
// A match copies from offset + 1 bytes back; the window starts as spaces.
//
// Reading. The bit reader keeps up to 64 bits of lookahead and takes bytes in
// bulk while the engine's input buffer holds at least eight, but asks the
// engine for a new buffer only at the moment a byte-at-a-time reader holding
// 16 lookahead bits would: when fewer than 16 bits would remain after a drop.
// Once the engine reports the end of the input it takes no byte at all and
// shifts in zeros.
//
// Writing. Bytes are decoded into a linear history buffer (8 KiB of window
// followed by room to decode into) and handed to the engine's output buffer
// before every read that reaches the source stream, before every block header
// (where a bad table may stop the run) and whenever the buffer slides, so the
// engine sees its writes and reads in the order of a byte-at-a-time decoder.
#include "codec/lh5.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "archive/exceptions.h"
#include "codec/engine.h"
#include "rtl/memory.h"

namespace InstCompress {

namespace {

constexpr unsigned WindowSize = 8192;
constexpr unsigned SymbolCount = 510;  // literal/length alphabet
constexpr unsigned OffsetCount = 14;
constexpr unsigned LengthCodeCount = 19;
constexpr unsigned MaxStoredSymbolLengths = 511;
constexpr unsigned SymbolTableBits = 12;
constexpr unsigned SmallTableBits = 8;
constexpr unsigned MaxCodeLength = 16;
constexpr unsigned MatchBias = 253;  // length = symbol - 253
constexpr unsigned MaxMatch = 256;
constexpr unsigned Lookahead = 16;

// Room decoded into before the history slides back to the start.
constexpr unsigned DecodeRoom = 24 * 1024;
// LH5CopyMatch may write this many bytes past a match.
constexpr unsigned CopyOverrun = 15;
// A match starting just below the slide point, plus the overrun of its copy.
constexpr unsigned DecodeSlack = MaxMatch + CopyOverrun;
constexpr unsigned HistoryBufferSize = WindowSize + DecodeRoom + DecodeSlack;

// Entries of the hot-path tables. The low byte holds the bits of the code
// word. Symbol table: the symbol in the high half. Offset table: the number
// of extra bits in the second byte and the offset they add to in the high
// half. With NodeFlag set the high half is a tree node instead: the entry
// stands for code words longer than the table's width.
constexpr std::uint32_t NodeFlag = 0x8000;
constexpr std::uint32_t SymbolEntry(unsigned symbol, unsigned length) { return symbol << 16 | length; }
constexpr std::uint32_t OffsetEntry(unsigned j, unsigned length) {
  return j == 0 ? length : (1u << (j - 1)) << 16 | (j - 1) << 8 | length;
}
constexpr std::uint32_t NodeEntry(unsigned node) { return node << 16 | NodeFlag; }
constexpr unsigned CodeBits(std::uint32_t e) { return e & 0xFF; }
constexpr unsigned ExtraBits(std::uint32_t e) { return (e >> 8) & 0x7F; }
constexpr unsigned EntryValue(std::uint32_t e) { return e >> 16; }

// The largest number of bits one symbol takes: a 16-bit literal/length code
// word, a 16-bit offset code word and 12 extra bits.
constexpr unsigned MaxSymbolBits = 44;

// The lookahead: the next unread bits from bit 63 down. Bits below Count are
// zero or the stream's following bits, so a bulk load may OR over them.
struct TLH5Bits {
  std::uint64_t Buf;
  std::uint32_t Count;
};

}  // namespace

// Unit-level state of the decoder. LH5Window holds the 8 KiB window and,
// after it, the room bytes are decoded into.
std::uint8_t* LH5Window = nullptr;
std::uint8_t* LH5SymbolLen = nullptr;
std::uint16_t* LH5SmallTable = nullptr;
std::uint16_t* LH5Left = nullptr;
std::uint16_t* LH5Right = nullptr;
std::uint32_t* LH5SymbolFast = nullptr;
std::uint32_t* LH5OffsetFast = nullptr;
std::uint8_t LH5SmallLen[129];
std::uint64_t LH5BitBuf;
std::uint32_t LH5BitCount;
std::uint16_t LH5BlockLeft;
// The first decoded byte not yet handed to the engine.
const std::uint8_t* LH5OutGiven;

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

std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Hands the decoded bytes up to Produced to the engine's output buffer, the
// way WriteCodecByte would take them one at a time.
void LH5GiveOutput(const std::uint8_t* Produced) {
  GiveCodecOutput(LH5OutGiven, Produced);
  LH5OutGiven = Produced;
}

// The byte-at-a-time path of the bit reader: the input buffer is nearly
// empty, empty, or ended. A new buffer is asked for only while fewer than 16
// bits are held, after the bytes decoded so far went to the engine.
[[gnu::noinline]] TLH5Bits LH5RefillSlow(TLH5Bits b, const std::uint8_t* Produced) {
  while (b.Count < 56) {
    std::uint8_t byte = 0;
    if (Codec.CodecInputEnded) {
      if (b.Count >= Lookahead) break;
    } else if (Codec.InPos != Codec.InEnd) {
      byte = *Codec.InPos++;
    } else {
      if (b.Count >= Lookahead) break;
      LH5GiveOutput(Produced);
      byte = ReadCodecByte();
    }
    b.Buf |= std::uint64_t{byte} << (56 - b.Count);
    b.Count += 8;
  }
  return b;
}

// Restores the 16 bits of lookahead: in bulk while the input buffer holds
// eight bytes, else byte by byte.
[[gnu::noinline]] TLH5Bits LH5Refill(TLH5Bits b, const std::uint8_t* Produced) {
  if (Codec.InEnd - Codec.InPos >= 8 && !Codec.CodecInputEnded) {
    b.Buf |= LoadBigEndian64(Codec.InPos) >> b.Count;
    Codec.InPos += (63 - b.Count) >> 3;
    b.Count |= 56;
    return b;
  }
  return LH5RefillSlow(b, Produced);
}

// Drops n bits. Checked: keeps 16 bits of lookahead, as the format's reader
// does. Unchecked: within a symbol that started with MaxSymbolBits or more.
template <bool Checked>
inline void LH5Drop(TLH5Bits& b, unsigned n, const std::uint8_t* Produced) {
  b.Buf <<= n;
  b.Count -= n;
  if constexpr (Checked) {
    if (b.Count < Lookahead) [[unlikely]]
      b = LH5Refill(b, Produced);
  }
}

// The top n bits (0 to 63).
inline unsigned LH5Peek(const TLH5Bits& b, unsigned n) { return static_cast<unsigned>((b.Buf >> 1) >> (63 - n)); }

// The next n bits (0 to 16) as a number, dropped with the check.
inline unsigned LH5Take(TLH5Bits& b, unsigned n) {
  const unsigned value = LH5Peek(b, n);
  LH5Drop<true>(b, n, LH5OutGiven);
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

[[gnu::noinline]] std::uint32_t LH5ResolveOffset(std::uint32_t e, std::uint64_t Bits) {
  const unsigned j = LH5WalkTree(EntryValue(e), Bits << SmallTableBits, OffsetCount);
  return OffsetEntry(j, LH5SmallLen[j]);
}

// The offset table of the hot path, from LH5SmallTable and LH5SmallLen.
void LH5BuildOffsetTable() {
  for (unsigned i = 0; i < (1u << SmallTableBits); ++i) {
    const unsigned e = LH5SmallTable[i];
    LH5OffsetFast[i] = e < OffsetCount ? OffsetEntry(e, LH5SmallLen[e]) : NodeEntry(e);
  }
}

// How LH5BuildTable fills a table: with the plain symbol or node number, or
// with the entries of the literal/length table of the hot path.
struct TPlainEntries {
  using Entry = std::uint16_t;
  static Entry Leaf(unsigned Symbol, unsigned) { return static_cast<Entry>(Symbol); }
  static Entry Node(unsigned Node) { return static_cast<Entry>(Node); }
  static unsigned NodeOf(Entry e) { return e; }
};

struct TSymbolEntries {
  using Entry = std::uint32_t;
  static Entry Leaf(unsigned Symbol, unsigned Length) { return SymbolEntry(Symbol, Length); }
  static Entry Node(unsigned Node) { return NodeEntry(Node); }
  static unsigned NodeOf(Entry e) { return EntryValue(e); }
};

template <typename Entries>
void LH5BuildTable(unsigned SymbolCount_, const std::uint8_t* CodeLengths, unsigned TableBits,
                   typename Entries::Entry* LookupTable) {
  std::uint32_t count[MaxCodeLength + 1] = {};
  for (unsigned s = 0; s < SymbolCount_; ++s) ++count[CodeLengths[s]];

  // start[L]: the first code word of length L, left-aligned in 16 bits. A
  // complete code fills the 16-bit space exactly; counting in 32 bits also
  // rejects the empty code and codes that fill it a whole number of times over.
  std::uint32_t start[MaxCodeLength + 2];
  std::uint32_t weight[MaxCodeLength + 1];
  start[1] = 0;
  for (unsigned L = 1; L <= MaxCodeLength; ++L) {
    weight[L] = 1u << (MaxCodeLength - L);
    start[L + 1] = start[L] + count[L] * weight[L];
  }
  if (start[MaxCodeLength + 1] != 1u << MaxCodeLength) RaiseBadDecodeTable();

  // Lengths up to TableBits fill ranges of the table; the rest hang in a tree
  // under the entries from the first long code word on, which start empty (0).
  const unsigned shift = MaxCodeLength - TableBits;
  for (unsigned L = 1; L <= TableBits; ++L) {
    start[L] >>= shift;
    weight[L] >>= shift;
  }
  std::fill(LookupTable + (start[TableBits + 1] >> shift), LookupTable + (1u << TableBits), 0);

  unsigned nextNode = SymbolCount_;
  const auto newNode = [&nextNode] {
    LH5Left[nextNode] = LH5Right[nextNode] = 0;
    return nextNode++;
  };
  for (unsigned s = 0; s < SymbolCount_; ++s) {
    const unsigned L = CodeLengths[s];
    if (L == 0) continue;
    const std::uint32_t next = start[L] + weight[L];
    if (L <= TableBits) {
      std::fill(LookupTable + start[L], LookupTable + next, Entries::Leaf(s, L));
    } else {
      // The code word's bits after the first TableBits, from bit 15 down.
      std::uint32_t code = start[L] << TableBits;
      auto& root = LookupTable[start[L] >> shift];
      if (root == 0) root = Entries::Node(newNode());
      std::uint16_t* slot = &((code & 0x8000) ? LH5Right : LH5Left)[Entries::NodeOf(root)];
      for (unsigned i = L - TableBits - 1; i > 0; --i) {
        code <<= 1;
        if (*slot == 0) *slot = static_cast<std::uint16_t>(newNode());
        slot = &((code & 0x8000) ? LH5Right : LH5Left)[*slot];
      }
      *slot = static_cast<std::uint16_t>(s);
    }
    start[L] = next;
  }
}

// One code length in the 3-bit form of the small codes.
unsigned LH5ReadSmallLength() {
  const auto top = static_cast<unsigned>(LH5BitBuf >> 48);
  unsigned length = top >> 13;
  if (length == 7) {
    for (unsigned mask = 1u << 12; mask != 0 && (top & mask) != 0; mask >>= 1) ++length;
  }
  if (length > MaxCodeLength) RaiseBadDecodeTable();
  LH5FillBits(static_cast<std::uint8_t>(length < 7 ? 3 : length - 3));
  return length;
}

// Reads a block header; the bytes decoded so far go to the engine first, as
// the header may raise ELZHBadDecodeTable.
[[gnu::noinline]] TLH5Bits LH5ReadBlockHeader(TLH5Bits b, const std::uint8_t* Produced) {
  LH5GiveOutput(Produced);
  LH5BitBuf = b.Buf;
  LH5BitCount = b.Count;
  LH5BlockLeft = LH5GetBits(16);
  LH5ReadSmallLengths(LengthCodeCount, 5, 3);
  LH5ReadSymbolLengths();
  LH5ReadSmallLengths(OffsetCount, 4, -1);
  LH5BuildOffsetTable();
  return {LH5BitBuf, LH5BitCount};
}

struct TLH5FastTables {
  const std::uint32_t* Symbols;
  const std::uint32_t* Offsets;
};

// One literal/length symbol, 0..509, of the current block.
template <bool Checked>
inline unsigned LH5DecodeSymbol(TLH5Bits& b, TLH5FastTables Tables, const std::uint8_t* Produced) {
  std::uint32_t e = Tables.Symbols[b.Buf >> (64 - SymbolTableBits)];
  if (e & NodeFlag) [[unlikely]]
    e = LH5ResolveSymbol(e, b.Buf);
  LH5Drop<Checked>(b, CodeBits(e), Produced);
  return EntryValue(e);
}

// One match offset, 0..8191. Unchecked, the code word and the extra bits
// are taken in one step.
template <bool Checked>
inline unsigned LH5DecodeOffset(TLH5Bits& b, TLH5FastTables Tables, const std::uint8_t* Produced) {
  std::uint32_t e = Tables.Offsets[b.Buf >> (64 - SmallTableBits)];
  if (e & NodeFlag) [[unlikely]]
    e = LH5ResolveOffset(e, b.Buf);
  const unsigned extraBits = ExtraBits(e);
  unsigned extra;
  if constexpr (Checked) {
    LH5Drop<true>(b, CodeBits(e), Produced);
    extra = LH5Peek(b, extraBits);
  } else {
    extra = LH5Peek(b, CodeBits(e) + extraBits) & ((1u << extraBits) - 1);
    b.Buf <<= CodeBits(e);
    b.Count -= CodeBits(e);
  }
  LH5Drop<Checked>(b, extraBits, Produced);
  return EntryValue(e) + extra;
}

// Copies Length bytes from Distance bytes back; the source may overlap the
// destination. May write up to CopyOverrun bytes past the match.
inline void LH5CopyMatch(std::uint8_t* Dest, unsigned Distance, unsigned Length) {
  const std::uint8_t* src = Dest - Distance;
  std::uint8_t* const end = Dest + Length;
  if (Distance >= 8) {
    // Most matches are short: the first 16 bytes go without a loop test.
    std::memcpy(Dest, src, 8);
    std::memcpy(Dest + 8, src + 8, 8);
    for (Dest += 16, src += 16; Dest < end; Dest += 8, src += 8) std::memcpy(Dest, src, 8);
  } else if (Distance == 1) {
    const std::uint64_t run = 0x0101010101010101u * *src;
    for (; Dest < end; Dest += 8) std::memcpy(Dest, &run, 8);
  } else {
    do *Dest++ = *src++;
    while (Dest < end);
  }
}

// Keeps the last window of history and moves it to the start of the buffer.
std::uint8_t* LH5SlideWindow(std::uint8_t* Produced) {
  LH5GiveOutput(Produced);
  std::memmove(LH5Window, Produced - WindowSize, WindowSize);
  LH5OutGiven = LH5Window + WindowSize;
  return LH5Window + WindowSize;
}

// Decodes one symbol into Out and returns the end of its bytes.
template <bool Checked>
inline std::uint8_t* LH5DecodeInto(std::uint8_t* Out, TLH5Bits& b, TLH5FastTables Tables) {
  const unsigned symbol = LH5DecodeSymbol<Checked>(b, Tables, Out);
  if (symbol < 256) {
    *Out = static_cast<std::uint8_t>(symbol);
    return Out + 1;
  }
  const unsigned length = symbol - MatchBias;
  LH5CopyMatch(Out, LH5DecodeOffset<Checked>(b, Tables, Out) + 1, length);
  return Out + length;
}

// The unchecked loop, for as long as the input buffer holds the eight bytes
// of the bulk load at the start of every symbol. That load leaves the top
// bits of the lookahead as they are, so the literal/length entry of the next
// symbol is looked up as soon as its bits are at the top, ahead of the load
// and of the copy of a match.
std::uint8_t* LH5DecodeFast(std::uint8_t* Out, std::uint8_t* const Stop, TLH5Bits& b, TLH5FastTables Tables,
                            std::uint16_t& BlockLeft) {
  static_assert(56 >= MaxSymbolBits && 56 - MaxSymbolBits >= SymbolTableBits);
  std::uint8_t* in = Codec.InPos;
  const std::uint8_t* const lastLoad = Codec.InEnd - 8;
  std::uint32_t e = Tables.Symbols[b.Buf >> (64 - SymbolTableBits)];
  do {
    b.Buf |= LoadBigEndian64(in) >> b.Count;
    in += (63 - b.Count) >> 3;
    b.Count |= 56;
    --BlockLeft;
    if (e & NodeFlag) [[unlikely]]
      e = LH5ResolveSymbol(e, b.Buf);
    LH5Drop<false>(b, CodeBits(e), Out);
    const unsigned symbol = EntryValue(e);
    if (symbol < 256) {
      e = Tables.Symbols[b.Buf >> (64 - SymbolTableBits)];
      *Out++ = static_cast<std::uint8_t>(symbol);
    } else {
      const unsigned length = symbol - MatchBias;
      const unsigned distance = LH5DecodeOffset<false>(b, Tables, Out) + 1;
      e = Tables.Symbols[b.Buf >> (64 - SymbolTableBits)];
      LH5CopyMatch(Out, distance, length);
      Out += length;
    }
  } while (Out < Stop && BlockLeft != 0 && in <= lastLoad);
  Codec.InPos = in;
  return Out;
}

// Decodes symbols into Out up to Stop (the last may run past it): unchecked
// while the input buffer holds eight bytes, after which it still holds a
// byte, so a lookahead left below 16 bits is restored from it, which is
// unobservable. Near the end of the buffer, at block headers and after the
// input ended, symbols are decoded checked, one at a time.
std::uint8_t* LH5DecodeUntil(std::uint8_t* Out, std::uint8_t* const Stop, TLH5Bits& b) {
  const TLH5FastTables tables{LH5SymbolFast, LH5OffsetFast};
  std::uint16_t blockLeft = LH5BlockLeft;
  while (Out < Stop) {
    if (b.Count < Lookahead) b = LH5Refill(b, Out);
    if (blockLeft == 0) [[unlikely]] {
      b = LH5ReadBlockHeader(b, Out);
      blockLeft = LH5BlockLeft;
    }
    if (Codec.InEnd - Codec.InPos >= 8 && !Codec.CodecInputEnded) {
      Out = LH5DecodeFast(Out, Stop, b, tables, blockLeft);
    } else {
      --blockLeft;
      Out = LH5DecodeInto<true>(Out, b, tables);
    }
  }
  LH5BlockLeft = blockLeft;
  return Out;
}

// Decodes symbols until ExpandedSize bytes are produced (a last match may
// run past it) and hands everything to the engine.
void LH5DecodeSymbols(std::int32_t ExpandedSize) {
  TLH5Bits b{LH5BitBuf, LH5BitCount};
  std::uint8_t* out = LH5Window + WindowSize;
  std::uint8_t* const slidePoint = LH5Window + WindowSize + DecodeRoom;
  std::int64_t left = ExpandedSize;
  while (left > 0) {
    std::uint8_t* const start = out;
    out = LH5DecodeUntil(out, out + std::min<std::int64_t>(left, slidePoint - out), b);
    left -= out - start;
    if (out >= slidePoint) out = LH5SlideWindow(out);
  }
  if (b.Count < Lookahead) b = LH5Refill(b, out);
  LH5GiveOutput(out);
  LH5BitBuf = b.Buf;
  LH5BitCount = b.Count;
}

// Gives back whole bytes taken beyond the 16 bits of lookahead, so the input
// stands where a byte-at-a-time reader leaves it. They all come from the
// current input buffer: a new one is fetched only with fewer than 16 bits held.
void LH5ReturnLookahead() { Codec.InPos -= (LH5BitCount - Lookahead) / 8; }

struct TLH5BuffersGuard {
  TLH5BuffersGuard() = default;
  ~TLH5BuffersGuard() { LH5FreeBuffers(); }
  TLH5BuffersGuard(const TLH5BuffersGuard&) = delete;
  TLH5BuffersGuard& operator=(const TLH5BuffersGuard&) = delete;
};

}  // namespace

void LH5AllocBuffers() {
  Allocate(LH5Window, HistoryBufferSize);
  Allocate(LH5Left, 2 * SymbolCount);
  Allocate(LH5Right, 2 * SymbolCount);
  Allocate(LH5SmallTable, std::size_t{1} << SmallTableBits);
  Allocate(LH5SymbolLen, MaxStoredSymbolLengths);
  Allocate(LH5SymbolFast, std::size_t{1} << SymbolTableBits);
  Allocate(LH5OffsetFast, std::size_t{1} << SmallTableBits);
  // The empty 16-bit lookahead of the start, which LH5FillBits(16) replaces.
  LH5BitBuf = 0;
  LH5BitCount = Lookahead;
  LH5BlockLeft = 0;
  LH5OutGiven = LH5Window + WindowSize;
}

void LH5FreeBuffers() {
  Release(LH5Window);
  Release(LH5Left);
  Release(LH5Right);
  Release(LH5SmallTable);
  Release(LH5SymbolLen);
  Release(LH5SymbolFast);
  Release(LH5OffsetFast);
}

void LH5FillBits(std::uint8_t N) {
  TLH5Bits b{LH5BitBuf, LH5BitCount};
  LH5Drop<true>(b, N, LH5OutGiven);
  LH5BitBuf = b.Buf;
  LH5BitCount = b.Count;
}

std::uint16_t LH5GetBits(std::uint8_t N) {
  TLH5Bits b{LH5BitBuf, LH5BitCount};
  const auto value = static_cast<std::uint16_t>(LH5Take(b, N));
  LH5BitBuf = b.Buf;
  LH5BitCount = b.Count;
  return value;
}

void LH5MakeTable(std::uint16_t SymbolCount_, const std::uint8_t* CodeLengths, std::uint16_t TableBits,
                  std::uint16_t* LookupTable) {
  LH5BuildTable<TPlainEntries>(SymbolCount_, CodeLengths, TableBits, LookupTable);
}

void LH5ReadSmallLengths(std::uint16_t SymbolCount_, std::uint16_t FieldBits, std::int16_t ZeroRunAfter) {
  const unsigned n = LH5GetBits(static_cast<std::uint8_t>(FieldBits));
  if (n == 0) {
    const unsigned single = LH5GetBits(static_cast<std::uint8_t>(FieldBits));
    if (single >= SymbolCount_) RaiseBadDecodeTable();
    std::fill_n(LH5SmallTable, 1u << SmallTableBits, static_cast<std::uint16_t>(single));
    std::fill_n(LH5SmallLen, LengthCodeCount, 0);
    return;
  }
  // At most 31 lengths (a zero run can only overshoot a count below 6).
  unsigned i = 0;
  while (i < n) {
    LH5SmallLen[i++] = static_cast<std::uint8_t>(LH5ReadSmallLength());
    if (static_cast<int>(i) == ZeroRunAfter) {
      for (unsigned zeros = LH5GetBits(2); zeros > 0; --zeros) LH5SmallLen[i++] = 0;
    }
  }
  if (i < LengthCodeCount) std::fill(LH5SmallLen + i, LH5SmallLen + LengthCodeCount, 0);
  LH5MakeTable(SymbolCount_, LH5SmallLen, SmallTableBits, LH5SmallTable);
}

void LH5ReadSymbolLengths() {
  const unsigned n = LH5GetBits(9);
  if (n == 0) {
    const unsigned single = LH5GetBits(9);
    if (single >= SymbolCount) RaiseBadDecodeTable();
    std::fill_n(LH5SymbolFast, 1u << SymbolTableBits, SymbolEntry(single, 0));
    std::fill_n(LH5SymbolLen, SymbolCount, 0);
    return;
  }
  // The items are read on a copy of the lookahead, which keeps it in registers.
  TLH5Bits b{LH5BitBuf, LH5BitCount};
  unsigned i = 0;
  while (i < n) {
    unsigned item = LH5SmallTable[b.Buf >> (64 - SmallTableBits)];
    if (item >= LengthCodeCount) item = LH5WalkTree(item, b.Buf << SmallTableBits, LengthCodeCount);
    LH5Drop<true>(b, LH5SmallLen[item], LH5OutGiven);
    if (item > 2) {
      LH5SymbolLen[i++] = static_cast<std::uint8_t>(item - 2);
      continue;
    }
    const unsigned zeros = item == 0 ? 1 : item == 1 ? LH5Take(b, 4) + 3u : LH5Take(b, 9) + 20u;
    if (i + zeros > MaxStoredSymbolLengths) RaiseBadDecodeTable();
    std::fill_n(LH5SymbolLen + i, zeros, 0);
    i += zeros;
  }
  LH5BitBuf = b.Buf;
  LH5BitCount = b.Count;
  if (i < SymbolCount) std::fill(LH5SymbolLen + i, LH5SymbolLen + SymbolCount, 0);
  LH5BuildTable<TSymbolEntries>(SymbolCount, LH5SymbolLen, SymbolTableBits, LH5SymbolFast);
}

void ExpandLH5(std::int32_t ExpandedSize) {
  if (ExpandedSize == 0) return;
  TLH5BuffersGuard guard;
  LH5AllocBuffers();
  LH5FillBits(16);
  std::memset(LH5Window, ' ', WindowSize);
  LH5DecodeSymbols(ExpandedSize);
  LH5ReturnLookahead();
}

}  // namespace InstCompress
