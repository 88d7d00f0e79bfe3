// Code lengths of a length-limited Huffman code, for the encoders' static
// canonical codes.
#pragma once

#include <cstdint>

namespace InstCompress {

// Sets Lengths[0..SymbolCount) to the lengths of an optimal prefix code for the
// frequencies Freq whose code words are at most MaxLength bits long. Symbols of
// frequency 0 get length 0. With two or more used symbols the code is complete
// (the Kraft sum is exactly 1); with one used symbol it gets length 1; with
// none, every length is 0. SymbolCount is at most 512, and MaxLength large
// enough for the used symbols to fit (2^MaxLength >= used symbols).
void LimitedCodeLengths(const std::uint32_t* Freq, int SymbolCount, int MaxLength, std::uint8_t* Lengths);

}  // namespace InstCompress
