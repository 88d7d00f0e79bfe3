// Entry names as kvr shows them. Names are 8-bit text in the code page of the
// system that made the archive; kvr turns them into UTF-8 for JSON and for the
// terminal, and escapes control characters in text output so that a name can
// neither drive the terminal nor forge a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvr {

// The code page that names are read in unless --codepage names another.
inline constexpr char DefaultCodePage[] = "WINDOWS-1252";
// The Windows code pages of names, for help and messages; each may be given
// as N, cpN or windows-N in any case.
inline constexpr char KnownCodePages[] = "1252 (default), 1250, 1251, 1253 to 1258, 874, 932, 936, 949, 950";

// The system's name of the code page Given, one of KnownCodePages: "932",
// "cp932" and "windows-932" become "CP932". TUsageError for any other, and
// for UTF-8 with the reason: names are read in a Windows ANSI code page.
std::string CodePageName(const std::string& Given);

class TNameDecoder {
 public:
  // UsageError when the system does not know CodePage.
  explicit TNameDecoder(const std::string& CodePage = DefaultCodePage);

  // Name in UTF-8. A byte that the code page leaves undefined becomes the
  // code point of the same value (U+0080 to U+00FF), as Windows reads it;
  // Exact, when given, then says false.
  std::string ToUtf8(std::string_view Name, bool* Exact = nullptr) const;
  // Utf8Name in the code page; false when it holds a character the code page
  // lacks or is not UTF-8.
  bool FromUtf8(std::string_view Utf8Name, std::string& Name) const;

  // The system's name of the code page ("CP932").
  const std::string& CodePage() const { return FCodePage; }

 private:
  std::string FCodePage;
  // The code page reads every ASCII byte as that character, both ways, so
  // ASCII names, most names, need no conversion.
  bool FAsciiAsItself = false;

  // Sets FAsciiAsItself, once the conversions of the code page are ready.
  void NoteAsciiAsItself();
};

// Name (UTF-8) for a line of text: C0 and C1 control characters and DEL
// become backslash escapes, \n \t \r \a \b \f \v by name and the others as
// three octal digits of each of their bytes. A backslash stays as it is: it
// is the archive's path separator.
std::string EscapeForText(std::string_view Utf8Name);

// Why Utf8Name (an entry name read in its code page) cannot be an entry
// name, which becomes a path below a folder on extraction, or null: it must
// be relative, with no drive, no empty, "." or ".." segment, no slash and no
// NUL byte. Folders are split at \ only once the name is read: in a
// double-byte code page (932) the byte of \ is also the second byte of many
// characters.
const char* UnsafeNameReason(std::string_view Utf8Name);

// Why Windows cannot create the entry Utf8Name (folders separated by \) or
// would give it another meaning, or an empty text: a reserved device name in
// any segment (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with any
// extension, in any case), one of < > : " | ? * or a control character, a
// segment that ends in a dot or a space (Windows drops them).
std::string WindowsNameProblem(std::string_view Utf8Name);

// The length of Utf8Name in UTF-16 code units, as Windows counts a path.
std::size_t WindowsLength(std::string_view Utf8Name);

// Windows paths hold at most 259 characters (MAX_PATH, 260, with the
// terminating NUL). An entry name of up to 180 leaves 79 for the install
// folder and its backslash: "C:\Program Files (x86)\" and 56 more for the
// publisher's and the product's folders. The format would take 32767 bytes.
inline constexpr std::size_t WindowsNameLimit = 180;

// Why the raw entry Name cannot be read in the decoder's code page, would be
// written outside the folder or cannot be created on Windows, or an empty
// text; with Length, also a name longer than WindowsNameLimit.
std::string EntryNameProblem(const TNameDecoder& Decoder, std::string_view Name, bool Length);

// The code point of the same value as Byte (U+0000 to U+00FF), in UTF-8: what
// a byte that the code page leaves undefined becomes.
void AppendByteAsCodePoint(std::string& To, std::uint8_t Byte);

// Text of bytes below 0x80 only.
bool IsAscii(std::string_view Text);

// Two entries that cannot both be extracted as they are: the same name, or
// the file First whose name is a folder in Second's. Names compare as the
// reader compares them, ASCII letters without regard to case, with \ and /
// as one separator.
struct TNameClash {
  std::size_t First;
  std::size_t Second;
  bool SameName;  // else First is a file and a folder of Second
};

// Every clash among the raw entry names RawNames, compared as read in the
// decoder's code page: each later entry of a name with the first of that
// name, then each file that is also a folder with the first entry below it.
std::vector<TNameClash> NameClashes(const TNameDecoder& Decoder, const std::vector<std::string_view>& RawNames);

// "duplicate entry name SECOND" or "entry name FIRST is both a file and a
// folder of SECOND", of the names as shown.
std::string ClashText(const TNameClash& Clash, const std::string& ShownFirst, const std::string& ShownSecond);

// C as names are compared: an ASCII letter in upper case, / as \.
char FoldAscii(char C);

// A pattern of entry names in UTF-8, as extract takes them and --exclude
// leaves them out: * any run of characters (separators included), ? one
// character, ASCII letters without regard to case, / or \ between folders.
// A pattern takes the entries it matches whole and every entry of a folder
// it matches; one that ends in a separator ("doc/git/") names a folder and
// takes no file of that name.
class TEntryPattern {
 public:
  explicit TEntryPattern(std::string Text);

  // The entry Utf8Name (folders separated by \) is taken.
  bool Names(std::string_view Utf8Name) const;
  // Every entry in the folder Utf8Name is taken.
  bool NamesFolder(std::string_view Utf8Name) const;

 private:
  std::string FText;     // without the separators it ended in
  bool FFolder = false;  // it ended in a separator
};

// The PATTERNs of extract, list and info: an entry is taken when any of
// them names it, every entry when there is none.
class TEntryFilter {
 public:
  explicit TEntryFilter(const std::vector<std::string>& Patterns);

  // Notes each pattern that takes Utf8Name.
  bool Takes(std::string_view Utf8Name);
  // Some pattern has taken an entry.
  bool TookAny() const;
  // "kvr: LABEL: PATTERN: no entry matches" for each pattern that took
  // nothing; 1 when there is any, else 0.
  int ReportUnused(const std::string& Label) const;

 private:
  std::vector<std::string> FTexts;  // as given, for messages
  std::vector<TEntryPattern> FPatterns;
  std::vector<bool> FUsed;
};

// Both steps: what list, test and messages show for a raw entry name.
std::string ShownName(const TNameDecoder& Decoder, std::string_view Name);

}  // namespace kvr
