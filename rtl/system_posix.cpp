#include <time.h>

#include "rtl/system.h"

namespace rtl {

std::uint32_t GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

// A POSIX scheduler takes the processor from a busy process on its own; a
// system call at every 8 KiB buffer would only slow the codec down.
void GiveUpTimeSlice() {}

}  // namespace rtl
