// Names in code pages through the Windows conversions, under the names the
// C library's iconv knows them by, so that --codepage reads the same on
// both systems.
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "rtl/wide_text.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/names.h"

namespace kvr {
namespace {

struct TNamedCodePage {
  const char* Name;
  UINT Number;
};

constexpr TNamedCodePage NamedCodePages[] = {
    {"UTF-8", CP_UTF8}, {"UTF8", CP_UTF8},   {"SHIFT_JIS", 932}, {"SHIFT-JIS", 932}, {"SJIS", 932},
    {"MS_KANJI", 932},  {"EUC-JP", 20932},   {"GBK", 936},       {"GB2312", 936},    {"EUC-KR", 949},
    {"UHC", 949},       {"BIG5", 950},       {"BIG-5", 950},     {"KOI8-R", 20866},  {"KOI8-U", 21866},
    {"ASCII", 20127},   {"US-ASCII", 20127}, {"LATIN1", 28591},  {"TIS-620", 874},
};

std::string Upper(const std::string& Text) {
  std::string upper = Text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// The number after Prefix in Name, or 0.
UINT NumberAfter(const std::string& Name, const std::string& Prefix) {
  if (Name.size() <= Prefix.size() || Name.compare(0, Prefix.size(), Prefix) != 0) return 0;
  char* end = nullptr;
  const unsigned long number = std::strtoul(Name.c_str() + Prefix.size(), &end, 10);
  return *end == '\0' && number < 65536 ? static_cast<UINT>(number) : 0;
}

// The Windows code page of an iconv name ("WINDOWS-1252", "CP932",
// "ISO-8859-5", "SHIFT_JIS"...), or 0 when there is none on this system.
UINT CodePageNumber(const std::string& CodePage) {
  const std::string name = Upper(CodePage);
  UINT number = 0;
  for (const auto& named : NamedCodePages) {
    if (name == named.Name) number = named.Number;
  }
  for (const char* prefix : {"WINDOWS-", "CP", "IBM"}) {
    if (number == 0) number = NumberAfter(name, prefix);
  }
  if (const UINT part = NumberAfter(name, "ISO-8859-"); number == 0 && part >= 1 && part <= 16) number = 28590 + part;
  if (const UINT part = NumberAfter(name, "ISO8859-"); number == 0 && part >= 1 && part <= 16) number = 28590 + part;
  return number != 0 && IsValidCodePage(number) ? number : 0;
}

// How many bytes the character that starts with Lead takes in CodePage.
int CharacterLength(UINT CodePage, const CPINFO& Info, std::uint8_t Lead) {
  if (CodePage == CP_UTF8) return Lead >= 0xF0 ? 4 : Lead >= 0xE0 ? 3 : Lead >= 0xC0 ? 2 : 1;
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
  const bool utf8 = codePage == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL defaulted = FALSE;
  BOOL* usedDefault = utf8 ? nullptr : &defaulted;
  const int bytes = WideCharToMultiByte(codePage, flags, wide.data(), length, nullptr, 0, nullptr, usedDefault);
  if (bytes <= 0 || defaulted) return false;
  Name.assign(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(codePage, flags, wide.data(), length, Name.data(), bytes, nullptr, usedDefault);
  return !defaulted;
}

}  // namespace kvr
