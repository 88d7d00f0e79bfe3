// The block layer of the -lh5- encoder: the parse as a list of tokens, where
// blocks end, and the writing of a block with its three code tables.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/encode/bit_writer.h"
#include "codec/lh5_format.h"

namespace InstCompress {

// The block size field is 16 bits; 0 would mean 65,536, which not every
// decoder takes, so a block holds at most this many symbols.
inline constexpr std::size_t LH5MaxBlockSymbols = 65535;

// One step of a parse: a literal byte (below 256), or a match with its
// literal/length symbol (length + LH5::MatchBias) in the low half and its
// offset (distance - 1) in the high half.
using TLH5Token = std::uint32_t;

inline TLH5Token LiteralToken(std::uint8_t Byte) { return Byte; }
inline TLH5Token MatchToken(unsigned Length, unsigned Distance) {
  return (Length + LH5::MatchBias) | (Distance - 1) << 16;
}
inline unsigned TokenSymbol(TLH5Token Token) { return Token & 0xFFFF; }
inline unsigned TokenOffset(TLH5Token Token) { return Token >> 16; }
inline unsigned OffsetSymbol(unsigned Offset) { return static_cast<unsigned>(std::bit_width(Offset)); }

struct TLH5Frequencies {
  std::uint32_t Symbol[LH5::SymbolCount] = {};
  std::uint32_t Offset[LH5::OffsetCount] = {};

  void Count(const TLH5Token* First, const TLH5Token* Last);
};

// Code lengths of one block's literal/length and offset codes. An offset code
// with one used symbol, or none, is sent as that symbol alone (0 for none),
// whose code word has no bits: its lengths are then all 0 and OffsetSingle
// names the symbol; otherwise OffsetSingle is -1. The literal/length code
// always has two symbols or more (see SymbolLengths).
struct TLH5CodeLengths {
  std::uint8_t Symbol[LH5::SymbolCount];
  std::uint8_t Offset[LH5::OffsetCount];
  int OffsetSingle;

  explicit TLH5CodeLengths(const TLH5Frequencies& Freq);
};

// Where the blocks of a parse end (token indexes, the last one Count): each
// block holds 1 to LH5MaxBlockSymbols tokens, and the ends are placed where
// the estimated size of the coded blocks, tables included, is least. Every end
// but the last is first placed on a multiple of Grid; with a Step other than
// 0, the ends are then moved, and blocks split and joined, in steps of that
// many tokens.
std::vector<std::size_t> ChooseBlockEnds(const TLH5Token* Tokens, std::size_t Count, std::size_t Grid,
                                         std::size_t Step);

// The estimated size in bits of the tokens [First, Last) coded as one block,
// its fields and tables included: the measure ChooseBlockEnds minimizes.
double EstimatedBlockBits(const TLH5Token* First, const TLH5Token* Last);

// Writes the tokens [First, Last) as one block: size, the three code tables, symbols.
void WriteLH5Block(TBitWriter& Out, const TLH5Token* First, const TLH5Token* Last);

}  // namespace InstCompress
