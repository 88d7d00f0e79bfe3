// The -lh5- decoder: LZSS over an 8,192-byte window, with literal bytes,
// match lengths and offsets sent in static canonical Huffman codes that every
// block transmits afresh.
#pragma once

#include <cstdint>

namespace InstCompress {

// Expands an -lh5- stream until ExpandedSize bytes are produced. Runs inside
// RunCodec: input through the engine's byte source, output to its sink.
void ExpandLH5(std::int32_t ExpandedSize);

// The decoder's steps, in the order ExpandLH5 uses them. They work on the
// decoder's unit-level state and are valid only while ExpandLH5 runs.
void LH5AllocBuffers();
void LH5FreeBuffers();
// Drops the next N bits and keeps at least 16 bits of lookahead.
void LH5FillBits(std::uint8_t N);
// The next N bits (0 to 16) as a number, then drops them.
std::uint16_t LH5GetBits(std::uint8_t N);
// Builds LookupTable (2^TableBits entries) and the overflow tree of the
// canonical code with the given lengths; raises ELZHBadDecodeTable unless the
// code is complete.
void LH5MakeTable(std::uint16_t SymbolCount, const std::uint8_t* CodeLengths, std::uint16_t TableBits,
                  std::uint16_t* LookupTable);
// ZeroRunAfter: the number of lengths after which a 2-bit zero run follows, or -1.
void LH5ReadSmallLengths(std::uint16_t SymbolCount, std::uint16_t FieldBits, std::int16_t ZeroRunAfter);
void LH5ReadSymbolLengths();

}  // namespace InstCompress
