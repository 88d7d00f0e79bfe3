#include "tools/kvr/names.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "tools/kvr/commands.h"

namespace kvr {
namespace {

// Covers the control characters that C escapes with a letter. The rest, NUL and DEL included, give
// nullptr, and EscapeForText then writes them in octal.
const char* NamedEscape(std::uint32_t CodePoint) {
  switch (CodePoint) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return nullptr;
  }
}

// Tests the range itself instead of calling toupper, so the locale has no say and bytes from 0x80
// up stay as they are, which keeps UTF-8 sequences whole.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperAscii(std::string_view Text) {
  std::string upper(Text);
  for (char& c : upper) c = UpperAscii(c);
  return upper;
}

// Hashing and equality of names as the reader compares them, with no folded
// copy of every name.
struct TFoldedHash {
  std::size_t operator()(std::string_view Name) const {
    // Each byte is folded before it is mixed in, so names that TFoldedEqual calls equal also hash
    // alike, as the map requires: Doc/a and doc\A get one hash.
    std::size_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : Name) hash = (hash ^ static_cast<std::uint8_t>(FoldAscii(c))) * 1099511628211ull;
    return hash;
  }
};

struct TFoldedEqual {
  bool operator()(std::string_view A, std::string_view B) const {
    // Folding turns one byte into one byte, so names of different sizes cannot be equal; the size
    // test also keeps std::equal from reading past the end of B.
    return A.size() == B.size() &&
           std::equal(A.begin(), A.end(), B.begin(), [](char a, char b) { return FoldAscii(a) == FoldAscii(b); });
  }
};

using TFirstOfName = std::unordered_map<std::string_view, std::size_t, TFoldedHash, TFoldedEqual>;

// The first file whose name is a folder in Name, if any.
const std::size_t* FileAsFolder(const TFirstOfName& Files, std::string_view Name) {
  // Looks up each leading part that ends before a separator, shortest first: for a\b\c it tries a,
  // then a\b, but not the whole name. The pointer returned leads into the map.
  for (std::size_t at = 0; at < Name.size(); ++at) {
    if (FoldAscii(Name[at]) != '\\') continue;
    if (const auto file = Files.find(Name.substr(0, at)); file != Files.end()) return &file->second;
  }
  return nullptr;
}

bool AllDigits(std::string_view Text) {
  return !Text.empty() && Text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Windows opens the device for these names, whatever follows the first dot
// and with spaces before it ignored.
bool IsReservedDeviceName(std::string_view Segment) {
  // Without a dot, find gives npos and substr takes the whole segment. Both "nul.tar.gz" and "Nul
  // .txt" come down to NUL.
  std::string base = UpperAscii(Segment.substr(0, Segment.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  // COM1 to COM9 and LPT1 to LPT9 match; COM0 and COM10 do not.
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
         base[3] <= '9';
}

// Returns the first problem found, or an empty text. An empty segment passes here:
// EntryNameProblem has UnsafeNameReason refuse it beforehand.
std::string SegmentProblem(std::string_view Segment) {
  for (const char c : Segment) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x20 || byte == 0x7F) return "a control character, which Windows does not allow in names";
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return std::string("the character ") + c + ", which Windows does not allow in names";
    }
  }
  if (IsReservedDeviceName(Segment)) {
    return "\"" + std::string(Segment) + "\" is a reserved device name on Windows";
  }
  if (!Segment.empty() && (Segment.back() == '.' || Segment.back() == ' ')) {
    return "\"" + std::string(Segment) + "\" ends in a dot or a space, which Windows drops";
  }
  return {};
}

// The digits of "N", "CPN" or "WINDOWS-N" (Upper in capitals), or an empty text.
std::string CodePageNumber(const std::string& Upper) {
  // A text shorter than the prefix compares unequal, so substr is not reached with a start past
  // the end, where it would throw. "CP" alone leaves no digits, which AllDigits refuses, and ends
  // as an empty text.
  for (const std::string_view prefix : {"WINDOWS-", "CP", ""}) {
    if (Upper.compare(0, prefix.size(), prefix) == 0 && AllDigits(std::string_view(Upper).substr(prefix.size()))) {
      return Upper.substr(prefix.size());
    }
  }
  return {};
}

// The code pages of KnownCodePages.
bool IsKnownCodePage(const std::string& Number) {
  static constexpr std::string_view Known[] = {"874",  "932",  "936",  "949",  "950",  "1250", "1251",
                                               "1252", "1253", "1254", "1255", "1256", "1257", "1258"};
  // Compared as text, not as a number: 0932 is unknown.
  return std::find(std::begin(Known), std::end(Known), Number) != std::end(Known);
}

// The bytes of the UTF-8 character that starts at At.
std::size_t CharacterEnd(std::string_view Text, std::size_t At) {
  // Moves at least one byte, then over continuation bytes (10xxxxxx), so the callers' loops
  // advance even on malformed text. From the start of C3 A9 it gives 2.
  while (++At < Text.size() && (static_cast<std::uint8_t>(Text[At]) & 0xC0) == 0x80) {
  }
  return At;
}

// Wildcard match of the whole of Name (UTF-8): * any run of characters
// (separators included), ? one character, ASCII letters without regard to
// case.
bool WildcardMatch(std::string_view Pattern, std::string_view Name) {
  // starP is the last * seen and starN the end of the run it takes so far. On a mismatch that run
  // grows by one character and the rest of the pattern is tried again; earlier *s need no second
  // try, as the last one can take up the difference. With *b against abb, the first b uses up the
  // pattern with a b left over, so the run grows from a to ab and the last b matches.
  std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < Name.size()) {
    if (p < Pattern.size() && Pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < Pattern.size() && Pattern[p] == '?') {
      ++p;
      n = CharacterEnd(Name, n);
    } else if (p < Pattern.size() && FoldAscii(Pattern[p]) == FoldAscii(Name[n])) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = starN = CharacterEnd(Name, starN);
    } else {
      return false;
    }
  }
  while (p < Pattern.size() && Pattern[p] == '*') ++p;
  // Name is used up here, so anything but * left in the pattern, even a ?, makes the match fail.
  return p == Pattern.size();
}

// A pattern names an entry when it matches the whole name or a leading part
// of it that ends before a separator: "Installer" takes the folder's entries.
// A folder's pattern (one that ended in a separator) takes its entries alone.
bool PatternNames(std::string_view Pattern, bool Folder, std::string_view Name) {
  // With Folder set the whole name is not tried: "doc/" takes doc\a.txt through its leading part
  // doc, but not a file named doc.
  if (!Folder && WildcardMatch(Pattern, Name)) return true;
  for (std::size_t at = Name.find('\\'); at != std::string_view::npos; at = Name.find('\\', at + 1)) {
    if (WildcardMatch(Pattern, Name.substr(0, at))) return true;
  }
  return false;
}

// Pattern without the separators it ends in ("doc/git/"); true when there
// were any: it names a folder.
bool TakeFolderSeparators(std::string& Pattern) {
  // For an empty text or one of separators alone, find_last_not_of gives npos, and npos + 1 wraps
  // to 0: nothing is kept.
  const std::size_t end = Pattern.find_last_not_of("/\\") + 1;
  const bool folder = end < Pattern.size();
  Pattern.resize(end);
  return folder;
}

}  // namespace

std::string CodePageName(const std::string& Given) {
  const std::string upper = UpperAscii(Given);
  const std::string number = CodePageNumber(upper);
  // Tested ahead of the list so that UTF-8, also when given as cp65001, gets a message that says
  // why it is refused.
  if (upper == "UTF8" || upper == "UTF-8" || number == "65001") {
    throw TUsageError("--codepage " + Given +
                      ": entry names are read in a Windows ANSI code page, which UTF-8 is not; " +
                      "code pages: " + KnownCodePages);
  }
  if (!IsKnownCodePage(number)) {
    throw TUsageError("unknown code page " + Given + "; code pages: " + KnownCodePages + ", as N, cpN or windows-N");
  }
  return "CP" + number;
}

void AppendByteAsCodePoint(std::string& To, std::uint8_t Byte) {
  if (Byte < 0x80) {
    To += static_cast<char>(Byte);
  } else {
    // Values up to 0xFF need two bytes at most: 0xE9 becomes C3 A9.
    To += static_cast<char>(0xC0 | Byte >> 6);
    To += static_cast<char>(0x80 | (Byte & 0x3F));
  }
}

void TNameDecoder::NoteAsciiAsItself() {
  std::string ascii(128, '\0');
  for (std::size_t i = 0; i < ascii.size(); ++i) ascii[i] = static_cast<char>(i);
  std::string back;
  // Both directions must hold: the 128 bytes, NUL included, decode to themselves and encode back
  // to themselves.
  FAsciiAsItself = ToUtf8(ascii) == ascii && FromUtf8(ascii, back) && back == ascii;
}

bool IsAscii(std::string_view Text) {
  return std::all_of(Text.begin(), Text.end(), [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
}

std::string EscapeForText(std::string_view Utf8Name) {
  std::string out;
  out.reserve(Utf8Name.size());
  for (std::size_t i = 0; i < Utf8Name.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(Utf8Name[i]);
    // C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F.
    const bool c1 = byte == 0xC2 && i + 1 < Utf8Name.size() && static_cast<std::uint8_t>(Utf8Name[i + 1]) < 0xA0 &&
                    static_cast<std::uint8_t>(Utf8Name[i + 1]) >= 0x80;
    if (byte >= 0x20 && byte != 0x7F && !c1) {
      out += static_cast<char>(byte);
      continue;
    }
    if (const char* named = NamedEscape(byte)) {
      out += named;
      continue;
    }
    // A C1 control is written as both its bytes, three octal digits each: 0x1B gives \033, and
    // U+0085 (C2 85) gives \302\205.
    const int count = c1 ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const auto b = static_cast<std::uint8_t>(Utf8Name[i + static_cast<std::size_t>(k)]);
      out += '\\';
      out += static_cast<char>('0' + (b >> 6));
      out += static_cast<char>('0' + ((b >> 3) & 7));
      out += static_cast<char>('0' + (b & 7));
    }
    i += static_cast<std::size_t>(count - 1);
  }
  return out;
}

const char* UnsafeNameReason(std::string_view Utf8Name) {
  // Must come first: the test for an absolute name reads Utf8Name[0].
  if (Utf8Name.empty()) return "empty name";
  if (Utf8Name.find('\0') != std::string_view::npos) return "NUL byte in the name";
  if (Utf8Name.find('/') != std::string_view::npos) return "slash in the name";
  if (Utf8Name.size() >= 2 && Utf8Name[1] == ':') return "drive letter";
  if (Utf8Name[0] == '\\') return "absolute name";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(Utf8Name.find('\\', start), Utf8Name.size());
    const std::string_view segment = Utf8Name.substr(start, end - start);
    if (segment.empty()) return "empty path segment";
    if (segment == "." || segment == "..") return "\".\" or \"..\" segment";
    if (end == Utf8Name.size()) return nullptr;
    start = end + 1;
  }
}

std::string WindowsNameProblem(std::string_view Utf8Name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(Utf8Name.find('\\', start), Utf8Name.size());
    if (std::string problem = SegmentProblem(Utf8Name.substr(start, end - start)); !problem.empty()) return problem;
    if (end == Utf8Name.size()) return {};
    start = end + 1;
  }
}

// A code point takes one unit below U+10000 and two above: a UTF-8 sequence
// of four bytes, whose lead byte is 0xF0 or more.
std::size_t WindowsLength(std::string_view Utf8Name) {
  std::size_t units = 0;
  for (const char c : Utf8Name) {
    const auto byte = static_cast<std::uint8_t>(c);
    // Continuation bytes add nothing. For a, é (C3 A9) and U+1F600 (F0 9F 98 80), seven bytes
    // count as 1 + 1 + 2 = 4.
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string EntryNameProblem(const TNameDecoder& Decoder, std::string_view Name, bool Length) {
  bool exact = true;
  const std::string utf8 = Decoder.ToUtf8(Name, &exact);
  if (!exact) return "not a name in code page " + Decoder.CodePage();
  // Runs before the Windows check, so that "C:\x" is reported as a drive letter and not as a
  // forbidden colon.
  if (const char* reason = UnsafeNameReason(utf8)) return reason;
  if (std::string problem = WindowsNameProblem(utf8); !problem.empty()) return problem;
  // Length switches off this limit alone. A name of exactly WindowsNameLimit units passes.
  if (const std::size_t length = WindowsLength(utf8); Length && length > WindowsNameLimit) {
    return std::to_string(length) + " characters, more than the " + std::to_string(WindowsNameLimit) +
           " that leave room for an install folder within Windows' 260-character paths";
  }
  return {};
}

std::vector<TNameClash> NameClashes(const TNameDecoder& Decoder, const std::vector<std::string_view>& RawNames) {
  std::vector<std::string> read;
  read.reserve(RawNames.size());
  for (const std::string_view name : RawNames) read.push_back(Decoder.ToUtf8(name));
  // These views, and the map's keys copied from them, point into the strings of read, so read must
  // be complete before this line and unchanged after it.
  const std::vector<std::string_view> names(read.begin(), read.end());
  std::vector<TNameClash> clashes;
  TFirstOfName first;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // try_emplace keeps the index already there, so one name at 0, 1 and 2 gives the clashes 0-1
    // and 0-2.
    const auto [at, added] = first.try_emplace(names[i], i);
    if (!added) clashes.push_back({at->second, i, true});
  }
  std::vector<bool> named(names.size());  // files already named as a folder
  // A second pass, because a file may come after the entries that use it as a folder: with doc\a
  // at 0 and doc at 1, the map has to be full first.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t* file = FileAsFolder(first, names[i]);
    if (file == nullptr || named[*file]) continue;
    named[*file] = true;
    clashes.push_back({*file, i, false});
  }
  return clashes;
}

std::string ClashText(const TNameClash& Clash, const std::string& ShownFirst, const std::string& ShownSecond) {
  if (Clash.SameName) return "duplicate entry name " + ShownSecond;
  return "entry name " + ShownFirst + " is both a file and a folder of " + ShownSecond;
}

std::string ShownName(const TNameDecoder& Decoder, std::string_view Name) {
  return EscapeForText(Decoder.ToUtf8(Name));
}

// Letters outside ASCII are not folded, so é and É stay different.
char FoldAscii(char C) { return C == '/' ? '\\' : UpperAscii(C); }

// FText is shortened in place: "doc/" is kept as doc with FFolder true.
TEntryPattern::TEntryPattern(std::string Text) : FText(std::move(Text)) { FFolder = TakeFolderSeparators(FText); }

bool TEntryPattern::Names(std::string_view Utf8Name) const { return PatternNames(FText, FFolder, Utf8Name); }

// The folder's entries are taken when it or a folder it lies in is matched.
bool TEntryPattern::NamesFolder(std::string_view Utf8Name) const { return PatternNames(FText, false, Utf8Name); }

TEntryFilter::TEntryFilter(const std::vector<std::string>& Patterns)
    : FTexts(Patterns), FPatterns(Patterns.begin(), Patterns.end()), FUsed(Patterns.size()) {}

// Goes on after a match so that each pattern that fits is marked as used: a.txt marks both a* and
// *.txt. Without patterns every name is taken.
bool TEntryFilter::Takes(std::string_view Utf8Name) {
  bool taken = FPatterns.empty();
  for (std::size_t i = 0; i < FPatterns.size(); ++i) {
    if (FPatterns[i].Names(Utf8Name)) taken = FUsed[i] = true;
  }
  return taken;
}

// False when there are no patterns, although Takes then accepts every name.
bool TEntryFilter::TookAny() const { return std::find(FUsed.begin(), FUsed.end(), true) != FUsed.end(); }

// Gives 1 when some pattern matched nothing, else 0, and shows patterns as they were given, with
// their trailing separators.
int TEntryFilter::ReportUnused(const std::string& Label) const {
  int status = 0;
  for (std::size_t i = 0; i < FTexts.size(); ++i) {
    if (FUsed[i]) continue;
    std::fprintf(stderr, "kvr: %s: %s: no entry matches\n", Label.c_str(), EscapeForText(FTexts[i]).c_str());
    status = 1;
  }
  return status;
}

}  // namespace kvr
