// Entry names as kvr shows them. Names are 8-bit text in the code page of the
// system that made the archive; kvr turns them into UTF-8 for JSON and for the
// terminal, and escapes control characters in text output so that a name can
// neither drive the terminal nor forge a line.
#pragma once

#include <string>
#include <string_view>

namespace kvr {

// The code page that names are read in unless --codepage names another.
inline constexpr char DefaultCodePage[] = "WINDOWS-1252";

class TNameDecoder {
 public:
  // UsageError when the system does not know CodePage.
  explicit TNameDecoder(const std::string& CodePage = DefaultCodePage);

  // Name in UTF-8. A byte that the code page leaves undefined becomes the
  // code point of the same value (U+0080 to U+00FF), as Windows reads it.
  std::string ToUtf8(std::string_view Name) const;
  // Utf8Name in the code page; false when it holds a character the code page
  // lacks or is not UTF-8.
  bool FromUtf8(std::string_view Utf8Name, std::string& Name) const;

 private:
  std::string FCodePage;
  // The code page reads every ASCII byte as that character, both ways, so
  // ASCII names, most names, need no conversion.
  bool FAsciiAsItself = false;
};

// Name (UTF-8) for a line of text: C0 and C1 control characters and DEL
// become backslash escapes, \n \t \r \a \b \f \v by name and the others as
// three octal digits of each of their bytes. A backslash stays as it is: it
// is the archive's path separator.
std::string EscapeForText(std::string_view Utf8Name);

// Why Name cannot be an entry name, which becomes a path below a folder on
// extraction, or null: it must be relative, with no drive, no empty, "." or
// ".." segment, no slash and no NUL byte.
const char* UnsafeNameReason(std::string_view Name);

// Both steps: what list, test and messages show for a raw entry name.
std::string ShownName(const TNameDecoder& Decoder, std::string_view Name);

}  // namespace kvr
