#include <windows.h>

#include "rtl/system.h"
#include "rtl/wide_text.h"

namespace rtl {

std::uint32_t GetTickCount() { return ::GetTickCount(); }

void GiveUpTimeSlice() { ::Sleep(0); }

std::uint32_t LastSystemError() { return ::GetLastError(); }

// Texts that take a file name as an insert ("%1") keep it unexpanded, so
// that no message is read as a format.
std::string SystemErrorText(std::uint32_t Code) {
  wchar_t text[512] = {};
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, Code, 0, text,
                                sizeof text / sizeof text[0], nullptr);
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ' ||
                        text[length - 1] == L'.')) {
    --length;
  }
  if (length == 0) return "system error " + std::to_string(Code);
  return Utf8Text(text, static_cast<int>(length));
}

}  // namespace rtl
