// Windows only: the system's text is UTF-16, this system's strings are UTF-8.
// Conversions at the boundary of each system call.
#pragma once

#include <string>

namespace rtl {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring WideText(const std::string& Text);

// UTF-16 (Length units, or up to the terminator when Length is -1) to UTF-8.
std::string Utf8Text(const wchar_t* Text, int Length = -1);

// A path for the W calls: a full path too long for the classic limit gets
// the "\\?\" prefix (with its slashes made backslashes, which the prefix no
// longer does), so that the system takes it where it allows long paths.
std::wstring WidePath(const std::string& Path);

}  // namespace rtl
