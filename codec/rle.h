#pragma once

#include <cstdint>

namespace InstCompress {

// The marker byte that opens a run or stands for itself.
inline constexpr std::uint8_t RLEMarker = 148;

// Expands marker-byte run-length data until the input ends.
void ExpandRLE();

}  // namespace InstCompress
