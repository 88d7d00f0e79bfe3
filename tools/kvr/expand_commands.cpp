// "extract" and "test": expanding entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/system.h"
#include "tools/kvr/archive_input.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/entry_walk.h"
#include "tools/kvr/files.h"
#include "tools/kvr/output.h"

namespace kvr {
namespace {

using InstCompress::TEntryHeader;
using InstCompress::TKavraInstCompress;

// Entries at least this large get a progress bar.
constexpr std::int64_t LargeEntry = 4 << 20;

std::string ArchiveLabel(const TArchiveInput& Input, const TArchiveSpan& Span) {
  if (Span.Block == 0) return Input.FileName;
  return Input.FileName + ": payload block " + std::to_string(Span.Block);
}

void RefuseUnrecognized(const TArchiveInput& Input) {
  if (Input.Kind == TInputKind::Unrecognized) {
    throw TFileError(Input.FileName, "neither an archive nor a launcher file with a payload", "EInvalidHeader");
  }
}

// Patterns may separate folders with / as well as with the archive's \.
char FoldAscii(char c) {
  if (c == '/') return '\\';
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Wildcard match of the whole of Name: * any run of characters (separators
// included), ? one character, ASCII letters without regard to case.
bool WildcardMatch(std::string_view Pattern, std::string_view Name) {
  std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < Name.size()) {
    if (p < Pattern.size() && Pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < Pattern.size() && (Pattern[p] == '?' || FoldAscii(Pattern[p]) == FoldAscii(Name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < Pattern.size() && Pattern[p] == '*') ++p;
  return p == Pattern.size();
}

// A pattern names an entry when it matches the whole name or a leading part
// of it that ends before a separator: "Installer" takes the folder's entries.
bool PatternNames(std::string_view Pattern, std::string_view Name) {
  if (WildcardMatch(Pattern, Name)) return true;
  for (std::size_t at = Name.find('\\'); at != std::string_view::npos; at = Name.find('\\', at + 1)) {
    if (WildcardMatch(Pattern, Name.substr(0, at))) return true;
  }
  return false;
}

// Holds a directory descriptor.
class TDirectory {
 public:
  explicit TDirectory(int Fd) : FFd(Fd) {}
  ~TDirectory() {
    if (FFd >= 0) ::close(FFd);
  }
  TDirectory(TDirectory&& Other) noexcept : FFd(Other.FFd) { Other.FFd = -1; }
  TDirectory(const TDirectory&) = delete;
  TDirectory& operator=(const TDirectory&) = delete;
  TDirectory& operator=(TDirectory&& Other) noexcept {
    std::swap(FFd, Other.FFd);
    return *this;
  }
  int Fd() const { return FFd; }

 private:
  int FFd;
};

// Opens (making it when missing) each folder of Segments below Root, never
// through a symbolic link.
TDirectory OpenFolders(const TDirectory& Root, const std::vector<std::string>& Segments, std::size_t Count,
                       const std::string& ShownPath) {
  TDirectory current(::dup(Root.Fd()));
  for (std::size_t i = 0; i < Count; ++i) {
    if (::mkdirat(current.Fd(), Segments[i].c_str(), 0777) != 0 && errno != EEXIST) {
      RaiseSystemError(ShownPath, "EFCreateError");
    }
    const int next = ::openat(current.Fd(), Segments[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) RaiseSystemError(ShownPath, "EFCreateError");
    current = TDirectory(next);
  }
  return current;
}

std::vector<std::string> SplitName(const std::string& Name) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (std::size_t end; (end = Name.find('\\', start)) != std::string::npos; start = end + 1) {
    segments.push_back(Name.substr(start, end - start));
  }
  segments.push_back(Name.substr(start));
  return segments;
}

struct TExtractRun {
  const TOptions& Options;
  TArchiveInput& Input;
  TNameDecoder Decoder;
  int Status = 0;

  void Warn(const std::string& Text) {
    std::fprintf(stderr, "kvr: %s\n", Text.c_str());
    Status = 1;
  }
};

// The distinct names (ASCII case folded) of the entries that the patterns
// take, in archive order, and the patterns that took none.
std::vector<std::string> MatchingNames(TExtractRun& Run, rtl::TStream& Archive, const std::string& Label,
                                       std::vector<bool>& PatternUsed) {
  std::vector<std::string> names;
  TKavraInstCompress component(nullptr);
  ForFile(Label, [&] {
    TArchiveWalk walk;
    WalkArchive(component, Archive, walk, [&](const TEntryHeader&, const std::string& name, std::int64_t) {
      bool taken = Run.Options.Names.empty();
      for (std::size_t i = 0; i < Run.Options.Names.size(); ++i) {
        if (PatternNames(Run.Options.Names[i], name)) taken = PatternUsed[i] = true;
      }
      if (!taken) return;
      for (const auto& known : names) {
        if (rtl::SameText(known, name)) return;
      }
      names.push_back(name);
    });
  });
  Archive.SetPosition(0);
  return names;
}

// Expands every entry called Name (the reader's rule: all of them, in order)
// into Dest.
void ExpandName(TExtractRun& Run, rtl::TStream& Archive, const std::string& Name, rtl::TStream& Dest,
                std::int64_t Size) {
  TKavraInstCompress component(nullptr);
  component.Key = Run.Options.Key;
  const std::string shown = ShownName(Run.Decoder, Name);
  if (Size >= LargeEntry) component.OnShowProgress = MakeProgressBar(shown);
  component.ExtractEntry(Archive, Dest, Name);
  FinishProgressBar(component.OnShowProgress);
  Archive.SetPosition(0);
}

// The bytes of every entry called Name, and the date of the last of them.
std::int64_t ExpandedSize(rtl::TStream& Archive, const std::string& Name, std::uint32_t& FileDate) {
  TKavraInstCompress component(nullptr);
  std::int64_t size = 0;
  TArchiveWalk walk;
  WalkArchive(component, Archive, walk, [&](const TEntryHeader& h, const std::string& name, std::int64_t) {
    if (!rtl::SameText(name, Name)) return;
    size += h.OriginalSize;
    FileDate = h.FileDate;
  });
  Archive.SetPosition(0);
  return size;
}

void ExtractToDirectory(TExtractRun& Run, rtl::TStream& Archive, const std::string& Label,
                        const std::vector<std::string>& Names) {
  const int rootFd = ::open(Run.Options.Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) RaiseSystemError(Run.Options.Directory, "EFOpenError");
  const TDirectory root(rootFd);
  for (const auto& name : Names) {
    const std::string shown = ShownName(Run.Decoder, name);
    if (const char* reason = UnsafeNameReason(name)) {
      Run.Warn("warning: " + Label + ": " + shown + ": " + reason + ", not extracted");
      continue;
    }
    const std::vector<std::string> segments = SplitName(name);
    std::string path = Run.Options.Directory;
    for (const auto& segment : segments) path += "/" + segment;
    const std::string shownPath = EscapeForText(Run.Decoder.ToUtf8(path));
    try {
      const TDirectory folder = OpenFolders(root, segments, segments.size() - 1, shownPath);
      struct stat info {};
      if (Run.Options.KeepExisting && ::fstatat(folder.Fd(), segments.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        continue;
      }
      TPendingFile out(folder.Fd(), segments.back(), path);
      std::uint32_t date = 0;
      ForFile(Label + ": " + shown,
              [&] { ExpandName(Run, Archive, name, out.Stream(), ExpandedSize(Archive, name, date)); });
      if (const auto when = DosDateTimeToTime(date)) out.SetModificationTime(*when);
      out.Commit();
      if (Run.Options.Verbose) std::fprintf(stderr, "x %s\n", shownPath.c_str());
    } catch (const TFileError& e) {
      Run.Warn(e.what());
      Archive.SetPosition(0);
    }
  }
}

}  // namespace

std::int32_t ParseKey(const std::string& Text) {
  const bool hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  char* end = nullptr;
  errno = 0;
  const long long value = hex ? static_cast<long long>(std::strtoull(Text.c_str() + 2, &end, 16))
                              : std::strtoll(Text.c_str(), &end, 10);
  const bool fits = hex ? value >= 0 && value <= 0xFFFFFFFFLL : value >= INT32_MIN && value <= INT32_MAX;
  if (Text.empty() || *end != '\0') {
    throw TUsageError("invalid key " + Text + ": a signed 32-bit number, decimal or 0x-prefixed hexadecimal");
  }
  if (errno != 0 || !fits) {
    throw TUsageError("key " + Text + " out of range: -2147483648 to 2147483647, or 0x0 to 0xFFFFFFFF");
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// A launcher file gives its first block unless --block names another.
int ExtractCommand(const TOptions& Options) {
  if (!Options.Output.empty() && Options.Names.empty()) throw TUsageError("-o needs the name of the entry");
  TArchiveInput input = OpenArchiveInput(Options.File);
  RefuseUnrecognized(input);
  TExtractRun run{Options, input, TNameDecoder(Options.CodePage)};
  const std::vector<TArchiveSpan> spans = input.Archives(Options.Block ? Options.Block : 1);
  if (spans.empty()) throw TFileError(Options.File, "the launcher file holds no payload block", "EReadError");
  const TArchiveSpan& span = spans.front();
  const std::string label = ArchiveLabel(input, span);
  const auto archive = input.Open(span);
  std::vector<bool> patternUsed(Options.Names.size());
  const std::vector<std::string> names = MatchingNames(run, *archive, label, patternUsed);
  for (std::size_t i = 0; i < Options.Names.size(); ++i) {
    if (!patternUsed[i]) run.Warn(label + ": " + EscapeForText(Options.Names[i]) + ": no entry matches");
  }
  if (Options.Output.empty()) {
    ExtractToDirectory(run, *archive, label, names);
    return run.Status;
  }
  if (names.empty()) return run.Status;
  TOutputTarget output(Options.Output);
  std::uint32_t date = 0;
  for (const auto& name : names) {
    ForFile(label + ": " + ShownName(run.Decoder, name),
            [&] { ExpandName(run, *archive, name, output.Stream(), ExpandedSize(*archive, name, date)); });
  }
  // Entries of several names make a file of no one entry's date.
  if (const auto when = DosDateTimeToTime(date); when && names.size() == 1) output.SetModificationTime(*when);
  output.Commit();
  return run.Status;
}

}  // namespace kvr
