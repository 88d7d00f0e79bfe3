// Names in code pages through the Windows conversions: the code pages of
// --codepage, which CodePageName gives as "CP932", are Windows' own numbers.
#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "rtl/wide_text.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/names.h"

namespace kvr {
namespace {

// The Windows code page of a name "CPN" from CodePageName, or 0 when this
// system has no conversion for it.
UINT CodePageNumber(const std::string& CodePage) {
  const unsigned long number = std::strtoul(CodePage.c_str() + 2, nullptr, 10);
  return IsValidCodePage(static_cast<UINT>(number)) ? static_cast<UINT>(number) : 0;
}

// How many bytes the character that starts with Lead takes in CodePage.
int CharacterLength(UINT CodePage, const CPINFO& Info, std::uint8_t Lead) {
  return Info.MaxCharSize > 1 && IsDBCSLeadByteEx(CodePage, Lead) ? 2 : 1;
}

}  // namespace

TNameDecoder::TNameDecoder(const std::string& CodePage) : FCodePage(CodePageName(CodePage)) {
  if (CodePageNumber(FCodePage) == 0) {
    throw TUsageError("unknown code page " + CodePage + "; code pages: " + KnownCodePages);
  }
  NoteAsciiAsItself();
}

// A character at a time; a byte that starts no character of the code page
// becomes the code point of the same value, as with iconv.
std::string TNameDecoder::ToUtf8(std::string_view Name, bool* Exact) const {
  if (Exact != nullptr) *Exact = true;
  if (FAsciiAsItself && IsAscii(Name)) return std::string(Name);
  const UINT codePage = CodePageNumber(FCodePage);
  CPINFO info{};
  GetCPInfo(codePage, &info);
  std::string out;
  out.reserve(Name.size() * 2);
  std::size_t at = 0;
  while (at < Name.size()) {
    const auto lead = static_cast<std::uint8_t>(Name[at]);
    const int length = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(CharacterLength(codePage, info, lead)), Name.size() - at));
    wchar_t wide[4];
    const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, Name.data() + at, length, wide, 4);
    if (n > 0) {
      out += rtl::Utf8Text(wide, n);
      at += static_cast<std::size_t>(length);
    } else {
      if (Exact != nullptr) *Exact = false;
      AppendByteAsCodePoint(out, lead);
      ++at;
    }
  }
  return out;
}

bool TNameDecoder::FromUtf8(std::string_view Utf8Name, std::string& Name) const {
  if (FAsciiAsItself && IsAscii(Utf8Name)) {
    Name.assign(Utf8Name);
    return true;
  }
  Name.clear();
  if (Utf8Name.empty()) return true;
  const UINT codePage = CodePageNumber(FCodePage);
  const int size = static_cast<int>(Utf8Name.size());
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Utf8Name.data(), size, nullptr, 0);
  if (length <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Utf8Name.data(), size, wide.data(), length);
  BOOL defaulted = FALSE;
  const int bytes =
      WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), length, nullptr, 0, nullptr, &defaulted);
  if (bytes <= 0 || defaulted) return false;
  Name.assign(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), length, Name.data(), bytes, nullptr, &defaulted);
  return !defaulted;
}

}  // namespace kvr
