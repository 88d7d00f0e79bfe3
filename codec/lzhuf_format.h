// The facts of the LZHUF format (-lh1- of LHA archivers), for its decoder
// (codec/lzhuf.cpp), its encoder (codec/encode/lzhuf_encoder.cpp) and the
// tests alike.
//
// LZSS over a ring of 4,096 bytes that starts out as spaces: each step is a
// literal byte or a match of LZMinMatch to LZMaxMatch bytes from the ring.
// Literals and match lengths share one adaptive Huffman tree, which encoder
// and decoder update alike after every symbol; a match's position follows
// its length, its upper six bits by a fixed prefix code, its lower six plain.
// Bits are taken most significant first, and the stream has no end marker.
#pragma once

#include <array>
#include <cstdint>

namespace InstCompress {

inline constexpr int LZRingSize = 4096;
inline constexpr int LZMaxMatch = 60;
// The longest run of bytes not worth a match: a match is longer than this.
inline constexpr int LZThreshold = 2;
inline constexpr int LZMinMatch = LZThreshold + 1;

// Symbols: 0..255 the literals, then the match lengths LZMinMatch..LZMaxMatch,
// symbol - LZLengthBias = length (symbols 256..313).
inline constexpr int LZLengthBias = 256 - LZMinMatch;             // 253
inline constexpr int LZSymbols = 256 + LZMaxMatch - LZThreshold;  // 314

// The adaptive tree: LZTreeSize positions ordered by frequency, the root
// last. When the root's frequency reaches LZMaxFreq, every leaf's frequency
// is halved and the tree is built anew.
inline constexpr int LZTreeSize = 2 * LZSymbols - 1;  // 627 positions
inline constexpr int LZRoot = LZTreeSize - 1;         // 626
inline constexpr std::uint16_t LZMaxFreq = 0x8000;

// A match's position: its distance back less one, 0..4095. The upper six
// bits are coded by LZPositionCodes, the lower LZPositionLowBits follow plain.
inline constexpr int LZPositionLowBits = 6;

// The fixed code of one value of a position's upper six bits.
struct TLZPositionCode {
  std::uint8_t Bits;
  std::uint8_t Length;
};

constexpr std::array<TLZPositionCode, 64> MakeLZPositionCodes() {
  // Row by row: Count consecutive upper values, from the first not in an
  // earlier row, each with a code of Length bits. Read as the first 8 bits of
  // the code and what follows it, the row's values share the byte values from
  // First on equally, 2^(8 - Length) each, in order (the tables d_code and
  // d_len); a value's code is the first of its byte values shifted down to
  // Length bits.
  struct TRow {
    int First, Count, Length;
  };
  constexpr TRow rows[] = {{0x00, 1, 3}, {0x20, 3, 4}, {0x50, 8, 5}, {0x90, 12, 6}, {0xC0, 24, 7}, {0xF0, 16, 8}};
  std::array<TLZPositionCode, 64> codes{};
  int upper = 0;
  for (const TRow& row : rows)
    for (int u = 0; u < row.Count; ++u, ++upper)
      codes[upper] = {static_cast<std::uint8_t>((row.First >> (8 - row.Length)) + u),
                      static_cast<std::uint8_t>(row.Length)};
  return codes;
}

// By upper value.
inline constexpr std::array<TLZPositionCode, 64> LZPositionCodes = MakeLZPositionCodes();

}  // namespace InstCompress
