// The facts of the -lh5- format, for its decoder (codec/lh5.cpp), its encoder
// (codec/encode/) and the tests alike.
//
// LZSS over a window of 8 KiB: each step is a literal byte or a match that
// copies MinMatch to MaxMatch bytes from 1 to WindowSize bytes back. The steps
// are coded in blocks of static canonical Huffman codes, read most significant
// bit first, with no end marker after the last. A block is its symbol count
// (BlockSizeBits; 0 stands for 65,536), three code tables and its symbols:
//
//   code-length code   LengthCodeCount items (NT), its count in
//                      LengthCodeCountBits (TBIT), the lengths in the small form
//                      below, a 2-bit run of zero lengths after the third;
//   literal/length     SymbolCount symbols (NC), its count in SymbolCountBits
//                      (CBIT), the lengths as items of the code-length code;
//   offset code        OffsetCount symbols (NP), its count in OffsetCountBits
//                      (PBIT), the lengths in the small form.
//
// A table's count 0 means one symbol, in a field of the count's width, whose
// code word has no bits. The small form of a length: 3 bits, 7 and up as 7
// followed by a 1 bit per unit above 7 and a 0 bit. The items of the
// code-length code: 0 one zero length, 1 a run of 3 to 18 zeros (4 more bits),
// 2 a run of 20 to 531 (9 more bits), k >= 3 the length k - 2.
#pragma once

namespace InstCompress::LH5 {

// The window (the dictionary): the farthest a match reaches back. It starts
// as spaces.
inline constexpr unsigned WindowSize = 8192;
inline constexpr unsigned MinMatch = 3;
inline constexpr unsigned MaxMatch = 256;

// Literal/length symbols: 0..255 the literals, then the match lengths
// MinMatch..MaxMatch, symbol - MatchBias = length (symbols 256..509).
inline constexpr unsigned MatchBias = 256 - MinMatch;
inline constexpr unsigned SymbolCount = MatchBias + MaxMatch + 1;  // NC = 510

// Offset symbols: a match's offset (its distance back less one) as j, its bit
// width, 0..13, followed by OffsetExtraBits(j) bits: offset 0 for j = 0, else
// 2^(j-1) plus the extra bits.
inline constexpr unsigned OffsetCount = 14;  // NP
constexpr unsigned OffsetExtraBits(unsigned j) { return j == 0 ? 0 : j - 1; }
// The offset of symbol j with extra bits 0.
constexpr unsigned OffsetBase(unsigned j) { return (1u << j) >> 1; }

inline constexpr unsigned LengthCodeCount = 19;  // NT: items 0..2 and the lengths 1..16
inline constexpr unsigned MaxCodeLength = 16;

// The fields of a block header.
inline constexpr unsigned BlockSizeBits = 16;
inline constexpr unsigned LengthCodeCountBits = 5;  // TBIT
inline constexpr unsigned SymbolCountBits = 9;      // CBIT
inline constexpr unsigned OffsetCountBits = 4;      // PBIT
// The code-length code's lengths carry a 2-bit run of zeros after this many.
inline constexpr int LengthCodeZeroRunAfter = 3;

}  // namespace InstCompress::LH5
