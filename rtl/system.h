// Small services of the operating system: the tick count, giving up the
// processor, the system's error codes and texts, and the ASCII-only
// case-insensitive comparison.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace rtl {

// Milliseconds since an arbitrary start, wrapping at 2^32.
std::uint32_t GetTickCount();

// Gives up the rest of the time slice on Windows (Sleep(0)); does nothing on
// POSIX.
void GiveUpTimeSlice();

// The error code of the calling thread's last failed system call:
// GetLastError on Windows, errno on POSIX.
std::uint32_t LastSystemError();

// The system's own text for Code, without a line end or a final full stop
// ("Access is denied", "No space left on device"); "system error N" when the
// system has none.
std::string SystemErrorText(std::uint32_t Code);

// The parts one after the other. One call in place of a chain of string
// additions, each of which the compiler would expand where it stands.
std::string Concat(std::initializer_list<std::string_view> Parts);

// Equal length and equal bytes once a..z are mapped to A..Z; no other folding.
bool SameText(std::string_view a, std::string_view b);

}  // namespace rtl
