// The -lh5- encoder's work on one segment of its input: matching, parsing and
// the blocks that code the segment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/encode/bit_writer.h"
#include "codec/encode/levels.h"

namespace InstCompress {

// Codes Data[PrimeSize, Size) as whole blocks. Data[0, PrimeSize) is the input
// that came before (at most the window): matches may reach into it, and a
// decoder holds it in its window when it reaches this segment.
TBitString EncodeLH5Segment(const std::uint8_t* Data, std::size_t PrimeSize, std::size_t Size, int Level);

}  // namespace InstCompress
