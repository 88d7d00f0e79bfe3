/*
 * Converts text between UTF-8 and UTF-16 and readies long paths for the wide calls. Each
 * conversion asks the system twice, first for the length and then to fill a string of exactly that
 * size, with no terminator counted. The path function converts first, so its limit is measured in
 * UTF-16 units.
 */
#include <windows.h>

#include "rtl/wide_text.h"

namespace rtl {
namespace {

// Below this length every call takes a path as it is; the directory calls
// stop at MAX_PATH - 12, which leaves room for an 8.3 name.
constexpr std::size_t ClassicPathLimit = MAX_PATH - 12;

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
bool IsSlash(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::wstring WideText(const std::string& Text) {
  // The system call reports failure for a length of 0, so empty text is answered here.
  if (Text.empty()) return std::wstring();
  const int size = static_cast<int>(Text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, Text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Text.data(), size, wide.data(), length);
  return wide;
}

std::string Utf8Text(const wchar_t* Text, int Length) {
  if (Length < 0) Length = lstrlenW(Text);
  if (Length == 0) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, Text, Length, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Text, Length, text.data(), size, nullptr, nullptr);
  return text;
}

std::wstring WidePath(const std::string& Path) {
  std::wstring path = WideText(Path);
  if (path.size() < ClassicPathLimit) return path;
  std::wstring prefix;
  if (path.size() > 2 && IsDriveLetter(path[0]) && path[1] == L':' && IsSlash(path[2])) {
    prefix = L"\\\\?\\";
  } else if (path.size() > 2 && IsSlash(path[0]) && IsSlash(path[1]) && path[2] != L'?' && path[2] != L'.') {
    prefix = L"\\\\?\\UNC";
    // One of the two leading slashes goes, so \\server\share ends as \\?\UNC\server\share.
    path.erase(0, 1);
  } else {
    return path;
  }
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  return prefix + path;
}

}  // namespace rtl
