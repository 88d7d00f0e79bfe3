// "extract": entries written to files, in one pass over the archive.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/system.h"
#include "tools/kvr/archive_input.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/entry_walk.h"
#include "tools/kvr/files.h"
#include "tools/kvr/output.h"
#include "tools/kvr/platform.h"

namespace kvr {
namespace {

using InstCompress::TEntryHeader;
using InstCompress::TKavraInstCompress;

std::vector<std::string> SplitName(const std::string& Name) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (std::size_t end; (end = Name.find('\\', start)) != std::string::npos; start = end + 1) {
    segments.push_back(Name.substr(start, end - start));
  }
  segments.push_back(Name.substr(start));
  return segments;
}

// Path with each folder above it that is missing, as -C names them.
void MakeFolders(const std::string& Path) {
  if (Path.empty() || StatusOf(Path)) return;
  const std::size_t leaf = LeafName(Path).size();
  // A separator at the end names the folder before it.
  if (leaf == 0) return MakeFolders(Path.substr(0, Path.size() - 1));
  MakeFolders(Path.substr(0, Path.size() - leaf));
  MakeFolder(Path);
}

// The folder of the latest file, kept open: an archive lists a folder's
// files together, so most entries need no folder opened.
class TFolderCache {
 public:
  explicit TFolderCache(const std::string& Root) : FRoot(TFolder::Open(Root)) {}

  // The folder that holds Segments' last one, made where it is missing.
  const TFolder& FolderOf(const std::vector<std::string>& Segments, const std::string& ShownPath) {
    const bool same = FFolder && FSegments.size() + 1 == Segments.size() &&
                      std::equal(FSegments.begin(), FSegments.end(), Segments.begin());
    if (!same) {
      FFolder.reset();
      FFolder.emplace(FRoot.Descend(Segments, Segments.size() - 1, ShownPath));
      FSegments.assign(Segments.begin(), Segments.end() - 1);
    }
    return *FFolder;
  }

 private:
  TFolder FRoot;
  std::optional<TFolder> FFolder;
  std::vector<std::string> FSegments;
};

// Upper-case ASCII letters: names that the reader takes for the same entry
// fold to the same text.
std::string FoldedName(const std::string& Name) {
  std::string folded = Name;
  for (char& c : folded) c = FoldAscii(c);
  return folded;
}

// One pass over an archive: each entry the patterns take is written as it
// is met. An entry that cannot be written whole is a finding and leaves no
// file; a later entry of a name already written in this run is added to
// that file, as the reader writes every entry of a name one after the other.
class TExtractRun {
 public:
  TExtractRun(const TExtractOptions& Options, rtl::TStream& Archive, std::string Label, bool BlockSound)
      : FOptions(Options),
        FArchive(Archive),
        FLabel(std::move(Label)),
        FBlockSound(BlockSound),
        FDecoder(Options.CodePage),
        FFilter(Options.Patterns),
        FProgress("extract", Archive.Size()) {
    FComponent.Key = Options.Key;
  }

  int Run();

 private:
  const TExtractOptions& FOptions;
  rtl::TStream& FArchive;
  std::string FLabel;
  bool FBlockSound;
  TNameDecoder FDecoder;
  TEntryFilter FFilter;  // matched against names read in the archive's code page
  TProgressLine FProgress;
  TKavraInstCompress FComponent{nullptr};
  TArchiveWalk FWalk;
  TFindings FFindings;
  std::optional<TFolderCache> FFolders;
  std::unordered_set<std::string> FWritten;  // folded names of the files written so far
  std::optional<TOutputTarget> FOutput;
  std::unordered_set<std::string> FOutputNames;  // folded names of the entries written to FOutput
  std::uint32_t FOutputDate = 0;                 // the date of the last of them
  int FStatus = 0;

  void Warn(const std::string& Text) {
    ErrorLine(Text);
    FStatus = 1;
  }
  // Expands the entry at the archive's position into Dest; false, with a
  // finding, when it fails or does not give OriginalSize bytes.
  bool Expand(const TEntryHeader& Entry, std::int64_t DataStart, const std::string& Shown, rtl::TStream& Dest);
  void WriteFile(const TEntryHeader& Entry, const std::string& Name, const std::string& Utf8Name,
                 std::int64_t DataStart, const std::string& Shown);
  void Visit(const TEntryHeader& Entry, const std::string& Name, std::int64_t DataStart, const std::string& Problem);
};

bool TExtractRun::Expand(const TEntryHeader& Entry, std::int64_t DataStart, const std::string& Shown,
                         rtl::TStream& Dest) {
  TCountingStream counted(Dest);
  if (FProgress.Shown()) {
    FComponent.OnShowProgress = [this, &Entry, DataStart](std::int32_t& Percentage) {
      FProgress.Update(DataStart + std::int64_t{Entry.CompressedSize} * Percentage / 100);
    };
  }
  std::string failure;
  try {
    FComponent.ExpandEntry(counted, FArchive, Entry.CompressedSize, Entry.OriginalSize, Entry.Checksum, Entry.Method,
                           FWalk.MethodID, Entry.LockFlag);
  } catch (const rtl::Exception& e) {
    failure = ExpandFailure(e, FOptions.Key);
  }
  FComponent.OnShowProgress = nullptr;
  if (failure.empty() && counted.Written() != Entry.OriginalSize) {
    failure = "expanded to " + std::to_string(counted.Written()) + " bytes, the header says " +
              std::to_string(static_cast<std::int32_t>(Entry.OriginalSize));
  }
  if (failure.empty()) return true;
  FFindings.push_back(Shown + ": " + failure + ", not extracted");
  return false;
}

// The file's path is the name read in the archive's code page, split into
// folders at its backslashes: UTF-8 file names, as create reads them.
void TExtractRun::WriteFile(const TEntryHeader& Entry, const std::string& Name, const std::string& Utf8Name,
                            std::int64_t DataStart, const std::string& Shown) {
  if (const char* reason = UnsafeNameReason(Utf8Name)) {
    Warn("warning: " + FLabel + ": " + Shown + ": " + reason + ", not extracted");
    return;
  }
  if (const std::string problem = FileNameProblem(Utf8Name); !problem.empty()) {
    Warn("warning: " + FLabel + ": " + Shown + ": " + problem + ", not extracted");
    return;
  }
  const std::vector<std::string> segments = SplitName(Utf8Name);
  std::string path = FOptions.Directory;
  for (const auto& segment : segments) path += "/" + segment;
  const std::string shownPath = EscapeForText(path);
  try {
    const TFolder& folder = FFolders->FolderOf(segments, shownPath);
    const std::string& leaf = segments.back();
    const bool again = FWritten.contains(FoldedName(Name));
    if (!again && FOptions.KeepExisting && folder.Holds(leaf)) return;
    TPendingFile out(folder, leaf, path);
    if (again) {
      const auto earlier = OpenInputFileIn(folder, leaf, shownPath);
      ForFile(shownPath, [&] { out.Stream().CopyFrom(*earlier, 0); });
    }
    if (!Expand(Entry, DataStart, Shown, out.Stream())) return;
    if (const auto when = DosDateTimeToTime(Entry.FileDate)) out.SetModificationTime(*when);
    out.Commit();
    FWritten.insert(FoldedName(Name));
    if (FOptions.Verbose) std::fprintf(stderr, "x %s\n", shownPath.c_str());
  } catch (const TFileError& e) {
    Warn(e.what());
  }
}

void TExtractRun::Visit(const TEntryHeader& Entry, const std::string& Name, std::int64_t DataStart,
                        const std::string& Problem) {
  bool exact = true;
  const std::string utf8 = FDecoder.ToUtf8(Name, &exact);
  if (!FFilter.Takes(utf8)) return;
  const std::string shown = EscapeForText(utf8);
  if (!Problem.empty()) {
    FFindings.push_back(shown + ": " + Problem + ", not extracted");
  } else if (!exact) {
    FFindings.push_back(shown + ": not a name in code page " + FDecoder.CodePage() + ", not extracted");
  } else if (FOutput) {
    Expand(Entry, DataStart, shown, FOutput->Stream());
    FOutputNames.insert(FoldedName(Name));
    FOutputDate = Entry.FileDate;
  } else {
    WriteFile(Entry, Name, utf8, DataStart, shown);
  }
  FProgress.Update(DataStart + std::max<std::int32_t>(Entry.CompressedSize, 0));
}

int TExtractRun::Run() {
  if (FOptions.Output.empty()) {
    MakeFolders(FOptions.Directory);
    FFolders.emplace(FOptions.Directory);
  } else {
    FOutput.emplace(FOptions.Output);
  }
  WalkAndCheck(FComponent, FArchive, FArchive.Size(), FWalk, FFindings,
               [&](const TEntryHeader& h, const std::string& name, std::int64_t start, const std::string& problem) {
                 Visit(h, name, start, problem);
               });
  FProgress.Update(FArchive.Size(), true);
  FStatus |= FFilter.ReportUnused(EscapeForText(FLabel));
  // A file named by -o is kept only when the archive and its block have no
  // finding at all; those of other blocks do not touch it.
  if (FOutput && FBlockSound && FFindings.empty() && FFilter.TookAny()) {
    // Entries of several names make a file of no one entry's date.
    if (const auto when = DosDateTimeToTime(FOutputDate); when && FOutputNames.size() == 1) {
      FOutput->SetModificationTime(*when);
    }
    FOutput->Commit();
  }
  return FStatus | ReportFindings(EscapeForText(FLabel), FFindings);
}

}  // namespace

std::int32_t ParseKey(const std::string& Text) {
  const bool hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  char* end = nullptr;
  errno = 0;
  const long long value =
      hex ? static_cast<long long>(std::strtoull(Text.c_str() + 2, &end, 16)) : std::strtoll(Text.c_str(), &end, 10);
  const bool fits = hex ? value >= 0 && value <= 0xFFFFFFFFLL : value >= INT32_MIN && value <= INT32_MAX;
  if (Text.empty() || *end != '\0') {
    throw TUsageError("invalid key " + Text + ": a signed 32-bit number, decimal or 0x-prefixed hexadecimal");
  }
  if (errno != 0 || !fits) {
    throw TUsageError("key " + Text + " out of range: -2147483648 to 2147483647, or 0x0 to 0xFFFFFFFF");
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

int ExtractArchive(const TExtractOptions& Options, rtl::TStream& Archive, const std::string& Label, bool BlockSound) {
  return TExtractRun(Options, Archive, Label, BlockSound).Run();
}

// A launcher file gives its first block unless --block names another.
int ExtractCommand(const TExtractOptions& Options) {
  if (!Options.Output.empty() && Options.Patterns.empty()) throw TUsageError("-o needs the name of the entry");
  TArchiveInput input = OpenArchiveInput(Options.File);
  RefuseUnrecognized(input);
  const std::vector<TArchiveSpan> spans = input.Archives(Options.Block ? Options.Block : 1);
  // A launcher file without blocks: its layout finding says why.
  if (spans.empty()) return ReportFindings(EscapeForText(Options.File), input.LayoutFindings);
  const TArchiveSpan& span = spans.front();
  const auto archive = input.Open(span);
  const int status = ExtractArchive(Options, *archive, ArchiveLabel(input, span), input.LayoutSound(span));
  return status | ReportFindings(EscapeForText(Options.File), input.LayoutFindings);
}

}  // namespace kvr
