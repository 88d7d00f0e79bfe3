// The command tail of a Windows command line, which the launcher hands on to
// the engine as it stands, and the form it travels in through this system's
// UTF-8 strings. Portable, so that it is tested natively; the Windows layer
// runs it over GetCommandLineW.
#pragma once

#include <cstddef>
#include <string>

namespace Setup {

// The text behind the program name and the blanks (spaces, tabs) that follow
// it, quotes, spaces and all else untouched; empty when there are no
// arguments. The program name ends where the system's own parsing of argv[0]
// ends it: a name that opens with a double quote runs to the next double
// quote (or the end), any other to the first blank. No backslash escapes a
// quote in the program name.
template <class TChar>
const TChar* CommandTail(const TChar* CommandLine) {
  const TChar* p = CommandLine;
  if (*p == TChar('"')) {
    ++p;
    while (*p != TChar(0) && *p != TChar('"')) ++p;
    if (*p == TChar('"')) ++p;
  } else {
    while (*p != TChar(0) && *p != TChar(' ') && *p != TChar('\t')) ++p;
  }
  while (*p == TChar(' ') || *p == TChar('\t')) ++p;
  return p;
}

// A command line is UTF-16 code units, not always valid UTF-16: an argument
// may hold a surrogate without its partner, which UTF-8 cannot carry. WTF-8
// can: it is UTF-8 that also encodes an unpaired surrogate as the three bytes
// its code point would take, so every sequence of code units comes back
// unchanged, and valid UTF-8 reads as it always does. (UTF-8 with U+FFFD for
// such a surrogate, the system's conversion, lost it.)
template <class TChar>
std::string Wtf8FromUtf16(const TChar* Units, std::size_t Count) {
  std::string text;
  for (std::size_t i = 0; i < Count; ++i) {
    char32_t c = static_cast<char16_t>(Units[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < Count && static_cast<char16_t>(Units[i + 1]) >= 0xDC00 &&
        static_cast<char16_t>(Units[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(Units[++i]) - 0xDC00);
    }
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | c >> 12);
      text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | c >> 18);
      text += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

// WTF-8 (and so UTF-8) back to code units; a byte that starts no well-formed
// sequence becomes U+FFFD.
template <class TChar>
std::basic_string<TChar> Utf16FromWtf8(const std::string& Text) {
  std::basic_string<TChar> units;
  const auto byte = [&](std::size_t i) -> unsigned {
    return i < Text.size() ? static_cast<unsigned char>(Text[i]) : 0;
  };
  const auto follows = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < Text.size();) {
    const unsigned b = byte(i);
    char32_t c = 0xFFFD;
    std::size_t length = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF && follows(i + 1)) {
      c = (b & 0x1F) << 6 | (byte(i + 1) & 0x3F);
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF && follows(i + 1) && follows(i + 2) && (b != 0xE0 || byte(i + 1) >= 0xA0)) {
      c = (b & 0x0F) << 12 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F);
      length = 3;
    } else if (b >= 0xF0 && b <= 0xF4 && follows(i + 1) && follows(i + 2) && follows(i + 3) &&
               (b != 0xF0 || byte(i + 1) >= 0x90) && (b != 0xF4 || byte(i + 1) <= 0x8F)) {
      c = (b & 0x07) << 18 | (byte(i + 1) & 0x3F) << 12 | (byte(i + 2) & 0x3F) << 6 | (byte(i + 3) & 0x3F);
      length = 4;
    }
    if (c >= 0x10000) {
      units += static_cast<TChar>(0xD800 + ((c - 0x10000) >> 10));
      units += static_cast<TChar>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units += static_cast<TChar>(c);
    }
    i += length;
  }
  return units;
}

}  // namespace Setup
