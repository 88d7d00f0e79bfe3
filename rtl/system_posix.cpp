#include <time.h>

#include <cerrno>
#include <cstring>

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

std::uint32_t LastSystemError() { return static_cast<std::uint32_t>(errno); }

std::string SystemErrorText(std::uint32_t Code) {
  if (Code == 0) return "system error 0";
  return std::strerror(static_cast<int>(Code));
}

}  // namespace rtl
