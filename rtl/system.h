// Small services of the operating system: the tick count, giving up the
// processor, and the ASCII-only case-insensitive comparison.
#pragma once

#include <cstdint>
#include <string_view>

namespace rtl {

// Milliseconds since an arbitrary start, wrapping at 2^32.
std::uint32_t GetTickCount();

// Gives up the rest of the time slice on Windows (Sleep(0)); does nothing on
// POSIX.
void GiveUpTimeSlice();

// Equal length and equal bytes once a..z are mapped to A..Z; no other folding.
bool SameText(std::string_view a, std::string_view b);

}  // namespace rtl
