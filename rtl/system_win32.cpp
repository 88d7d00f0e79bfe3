#include <windows.h>

#include "rtl/system.h"

namespace rtl {

std::uint32_t GetTickCount() { return ::GetTickCount(); }

void GiveUpTimeSlice() { ::Sleep(0); }

}  // namespace rtl
