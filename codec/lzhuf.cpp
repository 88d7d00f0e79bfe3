// LZHUF decoder: LZSS over a 4096-byte ring with matches of 3 to 60 bytes.
//
// Literals (0-255) and match lengths (symbols 256-313 for lengths 3-60) share
// one adaptive Huffman tree; a match's position in the ring has its upper six
// bits coded by a fixed prefix code and its lower six bits stored plain.
//
// The tree is kept in flat arrays ordered by frequency: LZFreq[k] is the
// frequency of the node at position k (non-decreasing in k), LZChild[k] is a
// leaf (symbol + 627) or the position of the node's first child (the second is
// at the next position), and LZParent maps positions and leaves back to their
// parent's position. After each symbol the frequencies on the path from its
// leaf to the root go up by one; a node whose frequency passes the next
// position's swaps places with the last node of the lower frequency, which
// keeps the array sorted and the tree a Huffman tree. When the root reaches
// 0x8000 every leaf frequency is halved and the tree is built anew.
//
// Bits are taken most significant first. The stream has no end marker: the
// caller passes the number of bytes to produce, and missing input reads as
// zero bits. -lh1- of LHA archivers is the same coding over a ring that starts
// out as all spaces, so the whole ring is filled with spaces here.
#include "codec/lzhuf.h"

#include <array>
#include <cstring>

#include "codec/engine.h"
#include "rtl/memory.h"

namespace InstCompress {
namespace {

constexpr int LZRingSize = 4096;
constexpr int LZRingMask = LZRingSize - 1;
constexpr int LZMaxMatch = 60;
constexpr int LZThreshold = 2;  // match length = symbol - 253
constexpr int LZSymbols = 256 + LZMaxMatch - LZThreshold;  // 314
constexpr int LZTreeSize = 2 * LZSymbols - 1;              // 627 positions
constexpr int LZRoot = LZTreeSize - 1;                     // 626
constexpr std::uint16_t LZMaxFreq = 0x8000;
constexpr int LZRingStart = LZRingSize - LZMaxMatch;  // 4036

// The ring is followed by a copy of its first LZMaxMatch bytes, so that any
// match source can be read without wrapping.
constexpr int LZRingAlloc = LZRingSize + LZMaxMatch;  // 4156

// The position code: the first 8 bits of a position select the upper six
// bits (d_code) and tell how many of the 8 belong to that code (d_len).
struct TPositionCode {
  std::uint8_t Upper;
  std::uint8_t Length;
};

constexpr std::array<TPositionCode, 256> MakePositionCodes() {
  // Each row: first byte value of the group, number of upper values it codes,
  // code length. Values within a row take equal shares of the byte range.
  struct TRow {
    int First, Count, Length;
  };
  constexpr TRow rows[] = {{0x00, 1, 3}, {0x20, 3, 4}, {0x50, 8, 5}, {0x90, 12, 6}, {0xC0, 24, 7}, {0xF0, 16, 8}};
  std::array<TPositionCode, 256> codes{};
  int upper = 0;
  for (const TRow& row : rows) {
    const int share = 1 << (8 - row.Length);
    for (int u = 0; u < row.Count; ++u, ++upper)
      for (int i = 0; i < share; ++i)
        codes[row.First + u * share + i] = {static_cast<std::uint8_t>(upper), static_cast<std::uint8_t>(row.Length)};
  }
  return codes;
}

constexpr std::array<TPositionCode, 256> PositionCodes = MakePositionCodes();

// The state of one expansion. It lives on ExpandLZHUF's stack so that the
// compiler can keep the bit buffer and the table addresses in registers
// while bytes are stored to the ring and the output buffer.
struct TLZHUFDecoder {
  std::uint8_t* LZRing = nullptr;
  std::uint16_t* LZFreq = nullptr;
  std::int16_t* LZChild = nullptr;
  std::int16_t* LZParent = nullptr;
  // The 16-bit bit buffer, held in the upper half: bit 31 is the next bit.
  std::uint32_t LZBitBuf = 0;
  std::uint32_t LZBitCount = 0;

  TLZHUFDecoder() = default;
  TLZHUFDecoder(const TLZHUFDecoder&) = delete;
  TLZHUFDecoder& operator=(const TLZHUFDecoder&) = delete;
  ~TLZHUFDecoder() {
    rtl::FreeMem(LZFreq);
    rtl::FreeMem(LZParent);
    rtl::FreeMem(LZChild);
    rtl::FreeMem(LZRing);
  }

  // Every reference is null before the first allocation, so a failure part
  // way leaves the destructor only what was allocated.
  void AllocateTables() {
    LZRing = static_cast<std::uint8_t*>(rtl::GetMem(LZRingAlloc));
    LZChild = static_cast<std::int16_t*>(rtl::GetMem((LZTreeSize + 1) * sizeof(std::int16_t)));
    LZParent = static_cast<std::int16_t*>(rtl::GetMem((LZTreeSize + LZSymbols + 1) * sizeof(std::int16_t)));
    LZFreq = static_cast<std::uint16_t*>(rtl::GetMem((LZTreeSize + 1) * sizeof(std::uint16_t)));
  }

  // Takes one more input byte when 8 or fewer bits are left; a byte read
  // while the input has ended counts as zero bits.
  void RefillLZHUFBits() {
    if (LZBitCount <= 8) {
      std::uint32_t b = ReadCodecByte();
      if (Codec.CodecInputEnded) b = 0;
      LZBitBuf |= b << (24 - LZBitCount);
      LZBitCount += 8;
    }
  }

  std::uint32_t ReadLZHUFBit() {
    RefillLZHUFBits();
    const std::uint32_t v = LZBitBuf >> 31;
    LZBitBuf <<= 1;
    --LZBitCount;
    return v;
  }

  std::uint32_t ReadLZHUFByte() { return ReadLZHUFBits(8); }

  std::uint32_t ReadLZHUFBits(std::uint32_t n) {
    RefillLZHUFBits();
    const std::uint32_t v = LZBitBuf >> (32 - n);
    LZBitBuf <<= n;
    LZBitCount -= n;
    return v;
  }

  int DecodeLZHUFSymbol() {
    int c = LZChild[LZRoot];
    while (c < LZTreeSize) c = LZChild[c + static_cast<int>(ReadLZHUFBit())];
    c -= LZTreeSize;
    UpdateLZHUFTree(c);
    return c;
  }

  // Position of a match source, counted back from the byte before the ring's
  // write position: 0 to 4095.
  int DecodeLZHUFDistance() {
    const std::uint32_t i = ReadLZHUFByte();
    const TPositionCode code = PositionCodes[i];
    const std::uint32_t j = code.Length - 2u;
    const std::uint32_t v = ReadLZHUFBits(j);
    return static_cast<int>((code.Upper << 6) | (((i << j) | v) & 0x3F));
  }

  void UpdateLZHUFTree(int c);
};

void InitLZHUFTree(std::uint16_t* freq, std::int16_t* child, std::int16_t* parent) {
  for (int c = 0; c < LZSymbols; ++c) {
    freq[c] = 1;
    child[c] = static_cast<std::int16_t>(c + LZTreeSize);
    parent[c + LZTreeSize] = static_cast<std::int16_t>(c);
  }
  for (int i = 0, j = LZSymbols; j < LZTreeSize; i += 2, ++j) {
    freq[j] = static_cast<std::uint16_t>(freq[i] + freq[i + 1]);
    child[j] = static_cast<std::int16_t>(i);
    parent[i] = parent[i + 1] = static_cast<std::int16_t>(j);
  }
  freq[LZTreeSize] = 0xFFFF;
  parent[LZRoot] = 0;
}

// Halves the leaf frequencies (rounding up) and builds the tree again from
// the leaves in their present order. Takes the tables rather than the
// decoder so that the decoder's address never leaves ExpandLZHUF.
[[gnu::noinline, gnu::cold]] void RebuildLZHUFTree(std::uint16_t* freq, std::int16_t* child, std::int16_t* parent) {
  int j = 0;
  for (int i = 0; i < LZTreeSize; ++i) {
    if (child[i] >= LZTreeSize) {
      freq[j] = static_cast<std::uint16_t>((freq[i] + 1) / 2);
      child[j] = child[i];
      ++j;
    }
  }
  // Each new node goes after every node of equal frequency.
  for (int i = 0; j < LZTreeSize; i += 2, ++j) {
    const std::uint16_t f = static_cast<std::uint16_t>(freq[i] + freq[i + 1]);
    int k = j - 1;
    while (f < freq[k]) --k;
    ++k;
    const auto moved = static_cast<std::size_t>(j - k);
    std::memmove(freq + k + 1, freq + k, moved * sizeof(*freq));
    std::memmove(child + k + 1, child + k, moved * sizeof(*child));
    freq[k] = f;
    child[k] = static_cast<std::int16_t>(i);
  }
  for (int i = 0; i < LZTreeSize; ++i) {
    const int s = child[i];
    parent[s] = static_cast<std::int16_t>(i);
    if (s < LZTreeSize) parent[s + 1] = static_cast<std::int16_t>(i);
  }
}

// Counts symbol c once more: every node from its leaf up to the root gains
// one. A node that now outweighs the node after it moves past the run of
// nodes with its old frequency (it lands before any equal one), taking its
// subtree along; the node it displaces takes its old position.
void TLZHUFDecoder::UpdateLZHUFTree(int c) {
  std::uint16_t* const freq = LZFreq;
  std::int16_t* const child = LZChild;
  std::int16_t* const parent = LZParent;
  if (freq[LZRoot] == LZMaxFreq) RebuildLZHUFTree(freq, child, parent);
  int k = parent[c + LZTreeSize];
  do {
    const std::uint16_t f = ++freq[k];
    if (f > freq[k + 1]) [[unlikely]] {
      int l = k + 1;
      while (f > freq[l + 1]) ++l;
      freq[k] = freq[l];
      freq[l] = f;
      const int a = child[k];
      parent[a] = static_cast<std::int16_t>(l);
      if (a < LZTreeSize) parent[a + 1] = static_cast<std::int16_t>(l);
      const int b = child[l];
      child[l] = static_cast<std::int16_t>(a);
      parent[b] = static_cast<std::int16_t>(k);
      if (b < LZTreeSize) parent[b + 1] = static_cast<std::int16_t>(k);
      child[k] = static_cast<std::int16_t>(b);
      k = l;
    }
    k = parent[k];
  } while (k != 0);
}

// Stores the bytes of a match at ring position r, keeping the copy of the
// ring's first bytes after its end.
void StoreInRing(std::uint8_t* ring, int r, const std::uint8_t* bytes, int length) {
  std::memcpy(ring + r, bytes, static_cast<std::size_t>(length));
  const int end = r + length;
  if (end > LZRingSize) {
    std::memcpy(ring, ring + LZRingSize, static_cast<std::size_t>(end - LZRingSize));
  } else if (r < LZMaxMatch) {
    std::memcpy(ring + LZRingSize, ring, LZMaxMatch);
  }
}

// The bytes of a match of the given length whose source lies distance bytes
// before the write position. A source closer than the length repeats the
// bytes the match itself produces.
void FetchMatch(const std::uint8_t* ring, int source, int distance, int length, std::uint8_t* bytes) {
  if (distance >= length) {
    std::memcpy(bytes, ring + source, static_cast<std::size_t>(length));
    return;
  }
  std::memcpy(bytes, ring + source, static_cast<std::size_t>(distance));
  for (int k = distance; k < length; ++k) bytes[k] = bytes[k - distance];
}

void WriteMatch(const std::uint8_t* bytes, int length) {
  if (CodecOutputRoom() >= length) [[likely]] {
    std::memcpy(Codec.OutPos, bytes, static_cast<std::size_t>(length));
    CommitCodecOutput(length);
    return;
  }
  for (int k = 0; k < length; ++k) WriteCodecByte(bytes[k]);
}

}  // namespace

void ExpandLZHUF(std::int32_t Count) {
  if (Count == 0) return;
  TLZHUFDecoder lz;
  lz.AllocateTables();
  InitLZHUFTree(lz.LZFreq, lz.LZChild, lz.LZParent);
  std::uint8_t* const ring = lz.LZRing;
  std::memset(ring, ' ', LZRingAlloc);
  int r = LZRingStart;
  std::int32_t produced = 0;
  while (produced < Count) {
    const int c = lz.DecodeLZHUFSymbol();
    if (c < 256) {
      const auto b = static_cast<std::uint8_t>(c);
      WriteCodecByte(b);
      ring[r] = b;
      if (r < LZMaxMatch) ring[r + LZRingSize] = b;
      r = (r + 1) & LZRingMask;
      ++produced;
    } else {
      const int distance = lz.DecodeLZHUFDistance() + 1;
      const int length = c - 253;
      std::uint8_t bytes[LZMaxMatch];
      FetchMatch(ring, (r - distance) & LZRingMask, distance, length, bytes);
      WriteMatch(bytes, length);
      StoreInRing(ring, r, bytes, length);
      r = (r + length) & LZRingMask;
      produced += length;
    }
  }
}

}  // namespace InstCompress
