// "create" and "build": the build step that makes launcher files. "create"
// writes an archive of files and folders; "build" appends payload blocks to a
// launcher image and patches the image's PayloadMarker with the offset of the
// first block. Both check names, sizes and blocks before they write (a file
// that cannot be read shows when it is written), and write under a
// temporary name, so a refusal or a failure leaves an existing output as it
// was.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/inst_compress.h"
#include "codec/encode/levels.h"
#include "codec/engine.h"
#include "launcher/payload_blocks.h"
#include "launcher/payload_locator.h"
#include "launcher/setup.h"
#include "rtl/system.h"
#include "tools/kvr/archive_input.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/entry_walk.h"
#include "tools/kvr/files.h"
#include "tools/kvr/output.h"
#include "tools/kvr/platform.h"

namespace kvr {
namespace {

using InstCompress::TArchiveHeader;
using InstCompress::TEntryHeader;

// Sizes in archives and payload blocks are signed 32-bit numbers.
constexpr std::int64_t SizeLimit = 0x7FFFFFFF;
constexpr std::int32_t CopyChunk = 1 << 20;
constexpr std::uint16_t ArchiveAttribute = 0x20;

// One file to be stored: where it comes from, what it will be called, and
// what of its status the archive needs. Plans of many files hold little
// more than the names.
struct TSourceFile {
  std::string Path;
  std::string Name;    // the entry name, in the archive's code page
  TFileStatus Status;  // standard input's is of kind Other
  // Read whole before the archive is written: a pipe, or a file whose size
  // the system does not tell (those of /proc say 0).
  std::optional<std::vector<std::uint8_t>> Content;
  std::int64_t Size = 0;
};

std::vector<std::uint8_t> ReadToEnd(TDescriptorStream& File, const std::string& Path) {
  std::vector<std::uint8_t> content;
  std::uint8_t buffer[65536];
  for (;;) {
    const std::int32_t n = File.ReadSome(buffer, sizeof buffer);
    if (n == 0) return content;
    content.insert(content.end(), buffer, buffer + n);
    if (static_cast<std::int64_t>(content.size()) > SizeLimit) {
      throw TFileError(Path, "2 GiB or more, more than an archive entry holds", "EWriteError");
    }
  }
}

std::uint8_t MethodCode(const std::string& Method) {
  if (Method == "lh5") return InstCompress::cmLH5;
  if (Method == "lh1") return InstCompress::cmLZH;
  if (Method == "rle") return InstCompress::cmRLE;
  return InstCompress::cmNone;
}

// What a written archive holds, for the summary line.
struct TWriteSummary {
  int Entries = 0;
  int StoredInClear = 0;  // with --key: stored entries, neither locked nor checksummed
  std::int64_t Original = 0;
  std::int64_t Written = 0;
};

// SOURCE_DATE_EPOCH, seconds since 1970, when it is set and not empty.
std::optional<std::time_t> SourceDateEpoch() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || errno != 0 || value < 0 || !std::isdigit(static_cast<unsigned char>(*text))) {
    throw TUsageError(std::string("SOURCE_DATE_EPOCH=") + text + " is not a number of seconds since 1970");
  }
  return static_cast<std::time_t>(value);
}

std::string Counted(int Count, const char* One, const char* Many) {
  return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

// The DOS date and time of an entry holds the years 1980 to 2107, in steps
// of two seconds.
constexpr std::uint32_t EarliestDosDate = 1u << 21 | 1u << 16;  // 1980-01-01 00:00:00
constexpr std::uint32_t LatestDosDate =
    127u << 25 | 12u << 21 | 31u << 16 | 23u << 11 | 59u << 5 | 29u;  // 2107-12-31 23:59:58

// Time packed as a DOS date and time; one outside its years is clamped whole
// to the earliest or the latest, with a warning that names What.
std::uint32_t DosDateTime(const std::tm& Time, const std::string& What) {
  if (Time.tm_year >= 80 && Time.tm_year <= 207) {
    return static_cast<std::uint32_t>((Time.tm_year - 80) << 25 | (Time.tm_mon + 1) << 21 | Time.tm_mday << 16 |
                                      Time.tm_hour << 11 | Time.tm_min << 5 | Time.tm_sec / 2);
  }
  const std::uint32_t clamped = Time.tm_year < 80 ? EarliestDosDate : LatestDosDate;
  char given[64];
  std::strftime(given, sizeof given, "%Y-%m-%d %H:%M:%S", &Time);
  Warning(What + ": dated " + given + ", outside the years 1980 to 2107 that an entry's date holds: stored as " +
          FormatDosDateTime(clamped));
  return clamped;
}

// The date of every entry when SOURCE_DATE_EPOCH is set: that time in UTC,
// for archives that do not depend on when and where they were made.
std::optional<std::uint32_t> EpochDate() {
  const std::optional<std::time_t> epoch = SourceDateEpoch();
  if (!epoch) return std::nullopt;
  std::tm t{};
  ::gmtime_r(&*epoch, &t);
  return DosDateTime(t, "SOURCE_DATE_EPOCH=" + std::to_string(*epoch));
}

// Standard input is read once; a second "-" would find it empty.
bool StandardInputTaken = false;

constexpr char StandardInputName[] = "-";

// Standard input's status is of kind Other: it is read whole, whatever it is.
std::optional<TFileStatus> InputStatus(const std::string& Path) {
  if (Path == StandardInputName) return TFileStatus{};
  return StatusOf(Path);
}

std::unique_ptr<TDescriptorStream> OpenInput(const std::string& Path) {
  if (Path != StandardInputName) return OpenInputFile(Path);
  if (StandardInputTaken) throw TUsageError("standard input (-) is named twice");
  StandardInputTaken = true;
  return OpenStandardInput();
}

std::string ShownPath(const std::string& Path) {
  return Path == StandardInputName ? "standard input" : EscapeForText(Path);
}

class TCreatePlan {
 public:
  TCreatePlan(const TCodingOptions& Options, const char* Label)
      : FOptions(Options),
        FLabel(Label),
        FDecoder(Options.CodePage),
        FEpochDate(EpochDate()),
        FExcluded(Options.Exclude.begin(), Options.Exclude.end()) {}

  void AddInput(const std::string& Argument);
  // Path under the entry name Utf8Name, whatever its own name.
  void AddNamedFile(const std::string& Path, const std::string& Utf8Name) { AddFile(Path, Utf8Name); }
  // Refuses the plan, once every input is in, for the refusals named so far,
  // an input that is the file Output, clashing names or too large a sum.
  void Check(const std::string& Output);
  TWriteSummary Write(rtl::TStream& Archive) const;
  // "kvr: ARCHIVE: N entries, ..." with the warnings counted, unless quiet.
  void PrintSummary(const std::string& Archive, const TWriteSummary& Summary) const;

 private:
  const TCodingOptions& FOptions;
  const char* FLabel;
  TNameDecoder FDecoder;
  std::optional<std::uint32_t> FEpochDate;  // with SOURCE_DATE_EPOCH
  std::vector<TEntryPattern> FExcluded;     // --exclude
  std::deque<TSourceFile> FFiles;           // no copy of every record as it grows
  int FRefused = 0;
  int FEmptyFolders = 0;
  int FSkipped = 0;
  int FDanglingLinks = 0;
  // The folders AddTree is in, outermost first, with their paths: a folder
  // met again below itself is a loop of symbolic links.
  std::vector<std::pair<TFileStatus, std::string>> FOpenFolders;

  std::string Shown(const TSourceFile& File) const { return ShownName(FDecoder, File.Name); }
  bool Excluded(const std::string& Utf8Name) const {
    return std::any_of(FExcluded.begin(), FExcluded.end(), [&](const auto& p) { return p.Names(Utf8Name); });
  }
  bool ExcludedFolder(const std::string& Utf8Name) const {
    return std::any_of(FExcluded.begin(), FExcluded.end(), [&](const auto& p) { return p.NamesFolder(Utf8Name); });
  }

  void Refuse(const std::string& Path, const std::string& Reason);
  std::optional<std::string> EntryName(const std::string& Utf8Name, const std::string& Path);
  void AddFile(const std::string& Path, const std::string& Utf8Name);
  void AddTree(const std::string& Path, const std::string& Prefix, const TFileStatus& Status);
  bool PassedOver(const std::string& Path);
  bool IsOpenFolder(const std::string& Path, const TFileStatus& Status);
  void CheckNameClashes() const;
  void PlaceEmptyEntries();
  std::uint32_t FileDate(const TSourceFile& File) const;
  // The key File's entry is locked with, 0 for none.
  std::int32_t KeyFor(const TSourceFile& File) const;
  bool WriteEntry(rtl::TStream& Archive, const TSourceFile& File, TProgressLine& Progress,
                  std::int64_t DoneBefore) const;
  bool CodeEntry(rtl::TStream& Archive, rtl::TStream& Source, const TSourceFile& File, TEntryHeader& Entry,
                 TProgressLine& Progress, std::int64_t DoneBefore) const;
};

// Every refused input is named before the plan gives up, so that one run
// shows all the names to change.
void TCreatePlan::Refuse(const std::string& Path, const std::string& Reason) {
  ErrorLine(ShownPath(Path) + ": " + Reason);
  ++FRefused;
}

// Utf8Name in the archive's code page, checked as a name that extracts safely
// and that Windows can create below an install folder; nothing, after saying
// why, when it is not.
std::optional<std::string> TCreatePlan::EntryName(const std::string& Utf8Name, const std::string& Path) {
  const std::string shown = "entry name \"" + EscapeForText(Utf8Name) + "\": ";
  std::string name;
  if (!FDecoder.FromUtf8(Utf8Name, name)) {
    Refuse(Path, shown + "has characters that code page " + FOptions.CodePage + " lacks");
    return std::nullopt;
  }
  if (const char* reason = UnsafeNameReason(FDecoder.ToUtf8(name))) {
    Refuse(Path, shown + reason + "; names are relative and use \\ or / between folders");
    return std::nullopt;
  }
  if (const std::string problem = EntryNameProblem(FDecoder, name, true); !problem.empty()) {
    Refuse(Path, shown + problem);
    return std::nullopt;
  }
  return name;
}

void TCreatePlan::AddFile(const std::string& Path, const std::string& Utf8Name) {
  std::optional<std::string> name = EntryName(Utf8Name, Path);
  if (!name) return;
  TSourceFile file;
  file.Path = Path;
  file.Name = std::move(*name);
  const std::optional<TFileStatus> status = InputStatus(Path);
  if (!status) RequireStatus(Path, "EFOpenError");
  file.Status = *status;
  file.Size = status->Size;
  // A regular file is opened when it is written; any other is read now.
  if (file.Status.Kind != TFileKind::Regular || file.Size == 0) {
    const auto input = OpenInput(Path);
    file.Content = ReadToEnd(*input, ShownPath(Path));
    file.Size = static_cast<std::int64_t>(file.Content->size());
  }
  if (file.Size > SizeLimit) throw TFileError(Path, "2 GiB or more, more than an archive entry holds", "EWriteError");
  FFiles.push_back(std::move(file));
}

// Path, whose status cannot be had, when it is a symbolic link that leads
// nowhere (skipped, with a warning) or round in a loop (refused); false when
// something else is wrong with it.
bool TCreatePlan::PassedOver(const std::string& Path) {
  switch (WhyUnreachable(Path)) {
    case TUnreachable::DanglingLink:
      Warning(EscapeForText(Path) + ": skipped: a symbolic link to nothing");
      ++FDanglingLinks;
      return true;
    case TUnreachable::LinkLoop: Refuse(Path, "a symbolic link loop: following it never ends"); return true;
    case TUnreachable::Other: break;
  }
  return false;
}

// The folder Path (of Status) is one AddTree is already in, reached again
// through a symbolic link: refused, as its tree would never end.
bool TCreatePlan::IsOpenFolder(const std::string& Path, const TFileStatus& Status) {
  for (const auto& [open, openPath] : FOpenFolders) {
    if (SameFile(open, Status)) {
      Refuse(Path, "a symbolic link loop: it leads back to " + EscapeForText(openPath) + ", a folder that holds it");
      return true;
    }
  }
  return false;
}

// Folders in name order, so that the same tree gives the same archive. Inside
// a folder only files and folders are taken: a FIFO could block the run, and
// a socket or a device is no file to install.
void TCreatePlan::AddTree(const std::string& Path, const std::string& Prefix, const TFileStatus& Status) {
  const std::vector<std::string> names = FolderNames(Path);
  if (names.empty()) {
    Warning(EscapeForText(Path) + ": empty folder not stored (archives hold files only)");
    ++FEmptyFolders;
  }
  FOpenFolders.emplace_back(Status, Path);
  for (const auto& name : names) {
    const std::string path = Path + "/" + name;
    if (name.find('\\') != std::string::npos) {
      Refuse(path, "the file name holds \\, which separates folders in archives and on Windows");
      continue;
    }
    const std::string entry = Prefix.empty() ? name : Prefix + "\\" + name;
    const std::optional<TFileStatus> status = StatusOf(path);
    if (!status) {
      if (!PassedOver(path)) RequireStatus(path, "EFOpenError");
      continue;
    }
    const TFileKind kind = status->Kind;
    if (kind == TFileKind::Directory) {
      if (!ExcludedFolder(entry) && !IsOpenFolder(path, *status)) AddTree(path, entry, *status);
    } else if (kind == TFileKind::Regular) {
      if (!Excluded(entry)) AddFile(path, entry);
    } else {
      Warning(EscapeForText(path) + ": skipped: not a regular file (a FIFO, socket or device)");
      ++FSkipped;
    }
  }
  FOpenFolders.pop_back();
}

// NAME and PREFIX may separate folders with / as well as with \.
std::string ArchiveSeparators(std::string Name) {
  std::replace(Name.begin(), Name.end(), '/', '\\');
  return Name;
}

// FILE, FILE=NAME, DIR or DIR=PREFIX. An argument that names an existing path
// is taken whole, = and all; else it splits at the first = whose left part
// exists. A file without a name is called by its own name without its folder;
// "-=NAME" is standard input.
void TCreatePlan::AddInput(const std::string& Argument) {
  if (Argument == StandardInputName) throw TUsageError("standard input needs a name: -=NAME");
  std::string path = Argument;
  std::optional<std::string> name;
  std::optional<TFileStatus> status;
  if (Argument.rfind("-=", 0) != 0) status = StatusOf(Argument);
  if (!status) {
    std::size_t equals = Argument.find('=');
    if (equals == 0) throw TUsageError("no file before = in " + EscapeForText(Argument));
    while (equals != std::string::npos && !(status = InputStatus(Argument.substr(0, equals)))) {
      equals = Argument.find('=', equals + 1);
    }
    if (!status) {
      equals = Argument.find('=');
      if (PassedOver(Argument.substr(0, equals))) return;
      status = RequireStatus(Argument.substr(0, equals), "EFOpenError");
    }
    if (equals != std::string::npos) {
      path = Argument.substr(0, equals);
      name = ArchiveSeparators(Argument.substr(equals + 1));
    }
  }
  if (status->Kind == TFileKind::Directory) {
    std::string prefix = name.value_or("");
    while (!prefix.empty() && prefix.back() == '\\') prefix.pop_back();
    AddTree(path, prefix, *status);
    return;
  }
  if (name && name->empty()) throw TUsageError("empty name after = in " + EscapeForText(Argument));
  if (!name) {
    name = LeafName(path);
    if (name->find('\\') != std::string::npos) {
      Refuse(path, "the file name holds \\, which separates folders in archives and on Windows; give it a NAME");
      return;
    }
  }
  if (!Excluded(*name)) AddFile(path, *name);
}

// The reader's walk ends once the running sum reaches TotalSize, so an empty
// entry after the last non-empty one would never be visited. Empty entries
// go just before the last non-empty entry instead.
void TCreatePlan::PlaceEmptyEntries() {
  const auto lastNonEmpty =
      std::find_if(FFiles.rbegin(), FFiles.rend(), [](const TSourceFile& f) { return f.Size > 0; });
  if (FFiles.empty()) {
    throw TDataError(
        "nothing to store: no file among the inputs (empty folders are not stored, --exclude leaves "
        "files out)");
  }
  if (lastNonEmpty == FFiles.rend()) {
    throw TDataError(
        "every input is empty: an archive of empty files alone cannot be read back "
        "(the reader visits no entry once the total size, 0, is reached)");
  }
  const auto last = std::prev(lastNonEmpty.base());
  const auto trailing = std::next(last);
  if (trailing == FFiles.end()) return;
  for (auto f = trailing; f != FFiles.end() && !Quiet(); ++f) {
    std::fprintf(stderr, "kvr: note: empty entry %s placed before %s, where readers visit it\n", Shown(*f).c_str(),
                 Shown(*last).c_str());
  }
  std::rotate(last, trailing, FFiles.end());
}

// Entries that could not both be extracted: a name twice, or a file that is
// also a folder of another entry. Every clash is named before the plan gives
// up, so that one run shows all the names to change.
void TCreatePlan::CheckNameClashes() const {
  std::vector<std::string_view> names;
  names.reserve(FFiles.size());
  for (const auto& file : FFiles) names.push_back(file.Name);
  const std::vector<TNameClash> clashes = NameClashes(FDecoder, names);
  for (const auto& clash : clashes) {
    const TSourceFile& a = FFiles[clash.First];
    const TSourceFile& b = FFiles[clash.Second];
    ErrorLine(ClashText(clash, Shown(a), Shown(b)) + " (from " + ShownPath(a.Path) + " and " + ShownPath(b.Path) + ")");
  }
  if (clashes.empty()) return;
  throw TDataError(Counted(static_cast<int>(clashes.size()), "name clash", "name clashes") +
                   ", named above; nothing written");
}

void TCreatePlan::Check(const std::string& Output) {
  if (FRefused > 0) {
    throw TDataError(std::to_string(FRefused) + (FRefused == 1 ? " input" : " inputs") +
                     " refused, named above; nothing written");
  }
  const std::optional<TFileStatus> output = StatusOf(Output);
  for (const auto& file : FFiles) {
    if (SameFile(output, file.Status)) throw TDataError("the output " + EscapeForText(Output) + " is also an input");
  }
  CheckNameClashes();
  std::int64_t total = 0;
  for (const auto& file : FFiles) total += file.Size;
  if (total > SizeLimit) throw TDataError("the inputs add up to 2 GiB or more, more than an archive holds");
  PlaceEmptyEntries();
}

// Packed DOS date and time: local time of the file's modification (now for
// what is read from a pipe), or the date of SOURCE_DATE_EPOCH.
std::uint32_t TCreatePlan::FileDate(const TSourceFile& File) const {
  if (FEpochDate) return *FEpochDate;
  const std::time_t when =
      File.Content && File.Status.Kind != TFileKind::Regular ? std::time(nullptr) : File.Status.Modified;
  std::tm t{};
  ::localtime_r(&when, &t);
  return DosDateTime(t, ShownPath(File.Path));
}

// The launcher reads the installer engine with no key, so the engine entry
// is never locked, whatever the rest of the archive is locked with.
std::int32_t TCreatePlan::KeyFor(const TSourceFile& File) const {
  return rtl::SameText(File.Name, Setup::EngineEntryName) ? 0 : FOptions.Key;
}

template <typename Record>
void WriteRecord(rtl::TStream& Stream, const Record& Value) {
  Stream.WriteBuffer(&Value, static_cast<std::int32_t>(sizeof Value));
}

// The file's bytes as they are read now, from the start.
std::unique_ptr<rtl::TStream> OpenSource(const TSourceFile& File) {
  if (File.Content) return std::make_unique<rtl::TMemoryStream>(*File.Content);
  return OpenInputFile(File.Path);
}

// A file read now must still hold the size it had when it was planned.
[[noreturn]] void RaiseChanged(const TSourceFile& File) {
  throw TFileError(File.Path, "the file changed while it was read", "EReadError");
}

// Source, read up to its planned size, must end there.
void CheckNothingMore(rtl::TStream& Source, const TSourceFile& File) {
  std::uint8_t extra;
  if (Source.Read(&extra, 1) > 0) RaiseChanged(File);
}

void CheckReadWhole(rtl::TStream& Source, const TSourceFile& File) {
  if (Source.Position() != File.Size) RaiseChanged(File);
  CheckNothingMore(Source, File);
}

// Codes File into Archive at its position with the plan's method; false when
// the coded form does not come in under the budget (EUnableToCompress), and
// the entry is to be stored. With --no-store the budget is what the format's
// sizes hold, so that every entry carries its checksum.
bool TCreatePlan::CodeEntry(rtl::TStream& Archive, rtl::TStream& Source, const TSourceFile& File, TEntryHeader& Entry,
                            TProgressLine& Progress, std::int64_t DoneBefore) const {
  const std::int32_t key = KeyFor(File);
  InstCompress::TCodecSettings settings;
  settings.Key = key;
  settings.CompressLevel = InstCompress::ClampLevel(FOptions.Level);
  if (FOptions.NoStore) settings.CompressMargin = static_cast<std::int32_t>(File.Size - INT32_MAX);
  settings.OnShowProgress = [&](std::int32_t& Percentage) {
    Progress.Update(DoneBefore + File.Size * Percentage / 100);
  };
  const std::int64_t dataAt = Archive.Position();
  const std::uint8_t method = MethodCode(FOptions.Method);
  std::int32_t sum = 0;
  try {
    InstCompress::RunCodec(settings, Archive, Source, static_cast<std::int32_t>(File.Size),
                           static_cast<std::int32_t>(File.Size), method, sum, InstCompress::TCodecDirection::Compress,
                           InstCompress::TSourceScrambling::None);
  } catch (const InstCompress::EUnableToCompress&) {
    if (FOptions.NoStore) {
      throw TFileError(File.Path, "its " + FOptions.Method + " form does not fit the archive's sizes (--no-store)",
                       "EUnableToCompress");
    }
    return false;
  } catch (const rtl::Exception& e) {
    throw TFileError(File.Path, e.Message(), e.ClassName());
  }
  CheckReadWhole(Source, File);
  Entry.CompressedSize = static_cast<std::int32_t>(Archive.Position() - dataAt);
  Entry.Method = method;
  const bool locked = key != 0;
  Entry.Checksum = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum) + static_cast<std::uint32_t>(key));
  Entry.LockFlag = locked ? InstCompress::LockScrambled : 0;
  return true;
}

// The entry header goes first with the stored sizes; a coded entry's is
// written again once the data show how the entry was kept. Stored entries
// never seek, so the archive goes out in large writes. True when the entry
// went in the clear although a key was given: the format locks and checksums
// coded entries only.
bool TCreatePlan::WriteEntry(rtl::TStream& Archive, const TSourceFile& File, TProgressLine& Progress,
                             std::int64_t DoneBefore) const {
  const bool coding = MethodCode(FOptions.Method) != InstCompress::cmNone && File.Size > 0;
  const std::int64_t headerAt = coding ? Archive.Position() : 0;
  TEntryHeader entry{};
  entry.NameLength = static_cast<std::int16_t>(File.Name.size());
  entry.FileDate = FileDate(File);
  entry.Attributes = ArchiveAttribute;
  entry.OriginalSize = static_cast<std::int32_t>(File.Size);
  entry.CompressedSize = static_cast<std::int32_t>(File.Size);
  entry.Method = InstCompress::cmNone;
  WriteRecord(Archive, entry);
  Archive.WriteBuffer(File.Name.data(), static_cast<std::int32_t>(File.Name.size()));
  const std::int64_t dataAt = coding ? Archive.Position() : 0;
  const auto source = OpenSource(File);
  const bool coded = coding && CodeEntry(Archive, *source, File, entry, Progress, DoneBefore);
  if (!coded) {
    if (coding) {
      // What the encoder wrote before it gave up is shorter than the stored
      // bytes that now take their place.
      Archive.SetPosition(dataAt);
      source->SetPosition(0);
    }
    if (File.Size > 0) ForFile(File.Path, [&] { Archive.CopyFrom(*source, File.Size); });
    CheckNothingMore(*source, File);
  }
  if (coded) {  // a stored entry's header was right from the start
    const std::int64_t end = Archive.Position();
    Archive.SetPosition(headerAt);
    WriteRecord(Archive, entry);
    Archive.SetPosition(end);
  }
  const bool inClear = !coded && FOptions.Key != 0;
  if (inClear) Warning(Shown(File) + ": stored: not locked, not checksummed");
  if (!FOptions.Verbose) return inClear;
  if (coded) {
    const char* lock = KeyFor(File)   ? ", locked"
                       : FOptions.Key ? ", not locked: the launcher reads it with no key"
                                      : "";
    std::fprintf(stderr, "a %s: %lld -> %d bytes, %s%s\n", Shown(File).c_str(), static_cast<long long>(File.Size),
                 static_cast<int>(entry.CompressedSize), FOptions.Method.c_str(), lock);
  } else {
    std::fprintf(stderr, "a %s: %lld bytes, stored%s\n", Shown(File).c_str(), static_cast<long long>(File.Size),
                 coding ? (" (the " + FOptions.Method + " output would not fit in the input's size)").c_str() : "");
  }
  return inClear;
}

TWriteSummary TCreatePlan::Write(rtl::TStream& Archive) const {
  std::int64_t total = 0;
  for (const auto& file : FFiles) total += file.Size;
  InstCompress::TKavraInstCompress component(nullptr);
  component.Key = FOptions.Key;
  TArchiveHeader header{};
  const std::uint8_t method = MethodCode(FOptions.Method);
  component.BuildArchiveHeader(header, InstCompress::CompressIDTable[method], InstCompress::caMulti,
                               static_cast<std::int32_t>(total));
  WriteRecord(Archive, header);
  TProgressLine progress(FLabel, total);
  TWriteSummary summary;
  std::int64_t done = 0;
  for (const auto& file : FFiles) {
    summary.StoredInClear += WriteEntry(Archive, file, progress, done) ? 1 : 0;
    done += file.Size;
    progress.Update(done, &file == &FFiles.back());
  }
  summary.Entries = static_cast<int>(FFiles.size());
  summary.Original = total;
  summary.Written = Archive.Position();
  return summary;
}

void TCreatePlan::PrintSummary(const std::string& Archive, const TWriteSummary& Summary) const {
  if (Quiet()) return;
  std::string warnings;
  const auto add = [&](int Count, const std::string& Text) {
    if (Count > 0) warnings += (warnings.empty() ? "; " : ", ") + Text;
  };
  add(FEmptyFolders, Counted(FEmptyFolders, "empty folder", "empty folders") + " not stored");
  add(FSkipped, Counted(FSkipped, "special file", "special files") + " skipped");
  add(FDanglingLinks, Counted(FDanglingLinks, "dangling symbolic link", "dangling symbolic links") + " skipped");
  add(Summary.StoredInClear, Counted(Summary.StoredInClear, "entry", "entries") + " stored in the clear");
  std::fprintf(stderr, "kvr: %s: %s, %lld bytes in %lld%s\n", Archive.c_str(),
               Counted(Summary.Entries, "entry", "entries").c_str(), static_cast<long long>(Summary.Original),
               static_cast<long long>(Summary.Written), warnings.c_str());
}

// The single unpatched marker of Image, or an error naming what is wrong.
std::size_t FindUnpatchedMarker(const std::vector<char>& Image) {
  const auto marker = Setup::PayloadMarkerText();
  const std::string_view text(marker.data(), marker.size());
  const std::string_view image(Image.data(), Image.size());
  const std::size_t at = image.find(text);
  if (at == std::string_view::npos) throw TDataError("the image holds no payload marker");
  if (image.find(text, at + 1) != std::string_view::npos) throw TDataError("the image holds the marker twice");
  if (at + Setup::PayloadMarkerSize > image.size() ||
      static_cast<std::uint8_t>(image[at + text.size()]) != Setup::PayloadPlaceholder) {
    throw TDataError("the image's payload marker is already patched");
  }
  return at;
}

std::vector<char> ReadWholeFile(const std::string& FileName) {
  const auto file = OpenInputFile(FileName);
  const std::int64_t size = file->Size();
  if (size > SizeLimit) throw TFileError(FileName, "2 GiB or more", "EReadError");
  std::vector<char> bytes(static_cast<std::size_t>(size));
  ForFile(FileName, [&] { file->ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size())); });
  return bytes;
}

void StoreLittleEndian32(char* To, std::uint32_t Value) {
  for (int i = 0; i < 4; ++i) To[i] = static_cast<char>((Value >> (8 * i)) & 0xFF);
}

// The first file of Names that is also a folder of another entry, as a
// reason to refuse the archive; an empty text when there is none. A name
// twice is no reason: the launcher writes such entries one after the other.
std::string FolderClash(const std::vector<std::string>& Names, const TNameDecoder& Decoder) {
  const std::vector<std::string_view> names(Names.begin(), Names.end());
  for (const auto& clash : NameClashes(Decoder, names)) {
    if (!clash.SameName) {
      return ClashText(clash, ShownName(Decoder, names[clash.First]), ShownName(Decoder, names[clash.Second]));
    }
  }
  return {};
}

// Why Archive (Size bytes) cannot be a payload block, or an empty text when
// it can: it must be an archive whose walk ends at its end on whole entries,
// whose names (read with Decoder) an engine can write on Windows, none of
// them both a file and a folder.
std::string ArchiveProblem(rtl::TStream& Archive, std::int64_t Size, const TNameDecoder& Decoder) {
  InstCompress::TKavraInstCompress component(nullptr);
  TArchiveWalk walk;
  TFindings findings;
  std::string badName;
  std::vector<std::string> names;
  // Entries of a method the launcher lacks may be meant for the engine's own
  // decoder; data that run past the end are damage.
  WalkAndCheck(component, Archive, Size, walk, findings,
               [&](const TEntryHeader& h, const std::string& name, std::int64_t start, const std::string& problem) {
                 if (start + h.CompressedSize > Size) findings.push_back(ShownName(Decoder, name) + ": " + problem);
                 if (const std::string bad = EntryNameProblem(Decoder, name, true); badName.empty() && !bad.empty()) {
                   badName = "entry name \"" + ShownName(Decoder, name) + "\": " + bad;
                 }
                 names.push_back(name);
               });
  if (!findings.empty()) return "not an archive that ends on whole entries: " + findings.front();
  return badName.empty() ? FolderClash(names, Decoder) : badName;
}

// Why the launcher could not start the installer engine of Archive, the
// first block, or an empty text when it can.
std::string EngineProblem(rtl::TStream& Archive) {
  InstCompress::TKavraInstCompress component(nullptr);
  TArchiveWalk walk;
  int engines = 0;
  Archive.SetPosition(0);
  WalkArchive(component, Archive, walk, [&](const TEntryHeader&, const std::string& name, std::int64_t) {
    if (rtl::SameText(name, Setup::EngineEntryName)) ++engines;
  });
  if (engines != 1) {
    return std::string(engines ? "holds " : "holds no ") + Setup::EngineEntryName + (engines ? " more than once" : "");
  }
  const std::string problem = LauncherEngineProblem(Archive);
  return problem.empty() ? problem : "the launcher cannot start this engine: " + problem;
}

// --force waives the engine check of the first block, never the archive check.
void CheckPayloadBlock(const std::string& ArchiveFile, bool First, const TBuildOptions& Options) {
  const auto file = OpenInputFile(ArchiveFile);
  const std::int64_t size = file->Size();
  TStreamWindow archive(*file, 0, size);
  std::string problem = ArchiveProblem(archive, size, TNameDecoder(Options.CodePage));
  if (problem.empty() && First && !Options.Force) {
    problem = EngineProblem(archive);
    if (!problem.empty()) problem += " (--force takes it all the same)";
  }
  if (!problem.empty()) throw TDataError(EscapeForText(ArchiveFile) + ": " + problem);
}

// One payload block: the archive's byte count, then the archive.
void AppendBlock(rtl::TStream& Out, const std::string& ArchiveFile) {
  const std::vector<char> archive = ReadWholeFile(ArchiveFile);
  char count[4];
  StoreLittleEndian32(count, static_cast<std::uint32_t>(archive.size()));
  Out.WriteBuffer(count, 4);
  Out.WriteBuffer(archive.data(), static_cast<std::int32_t>(archive.size()));
}

void CheckBuildInputs(const TBuildOptions& Options) {
  const std::vector<std::string>& archives = Options.Archives;
  const std::optional<TFileStatus> output = StatusOf(Options.Output);
  std::vector<std::string> inputs = archives;
  inputs.push_back(Options.Image);
  for (const auto& input : inputs) {
    if (SameFile(output, RequireStatus(input, "EFOpenError"))) {
      throw TDataError("the output " + EscapeForText(Options.Output) + " is also an input");
    }
  }
  std::int64_t total = 0;
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const std::string& archive = archives[i];
    const std::int64_t size = RequireStatus(archive, "EFOpenError").Size;
    // A size field of 0 would make the launcher stage its whole file.
    if (size == 0) throw TDataError(EscapeForText(archive) + " is empty; a payload block needs an archive");
    if (size > SizeLimit) throw TDataError(EscapeForText(archive) + " is 2 GiB or more");
    total += size + 4;
    CheckPayloadBlock(archive, i == 0, Options);
  }
  if (total > SizeLimit) throw TDataError("the payload adds up to 2 GiB or more");
}

// The first block follows the image, which is padded with zero bytes where
// its length would give the offset a lowest byte of "X", the placeholder.
void BuildLauncher(const TBuildOptions& Options) {
  std::vector<char> image = ReadWholeFile(Options.Image);
  const std::size_t marker = FindUnpatchedMarker(image);
  CheckBuildInputs(Options);
  if ((image.size() & 0xFF) == Setup::PayloadPlaceholder) image.push_back('\0');
  if (static_cast<std::int64_t>(image.size()) > SizeLimit) throw TDataError("the image is 2 GiB or more");
  const auto offset = static_cast<std::int32_t>(image.size());
  StoreLittleEndian32(image.data() + marker + Setup::PayloadMarkerTextLength, static_cast<std::uint32_t>(offset));
  TPendingFile out(Options.Output);
  out.Stream().WriteBuffer(image.data(), offset);
  for (const auto& archive : Options.Archives) AppendBlock(out.Stream(), archive);
  if (const auto status = StatusOf(Options.Image)) out.SetMode(status->Mode);
  out.Commit();
}

// The INPUTs that the file List names, one a line, blank lines skipped; -
// reads them from standard input.
std::vector<std::string> ReadInputList(const std::string& List) {
  const auto file = OpenInput(List);
  const std::vector<std::uint8_t> bytes = ReadToEnd(*file, ShownPath(List));
  std::vector<std::string> inputs;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto end = std::find(bytes.begin() + start, bytes.end(), '\n');
    std::string line(bytes.begin() + start, end);
    start = static_cast<std::size_t>(end - bytes.begin()) + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a list written on Windows
    if (!line.empty()) inputs.push_back(std::move(line));
  }
  return inputs;
}

// The command line's INPUTs, then those of --files-from.
void AddInputs(TCreatePlan& Plan, const std::vector<std::string>& Inputs, const std::string& FilesFrom) {
  for (const auto& input : Inputs) Plan.AddInput(input);
  if (FilesFrom.empty()) return;
  for (const auto& input : ReadInputList(FilesFrom)) Plan.AddInput(input);
}

}  // namespace

int CreateCommand(const TCreateOptions& Options) {
  TCreatePlan plan(Options, "create");
  AddInputs(plan, Options.Inputs, Options.FilesFrom);
  plan.Check(Options.Archive);
  TPendingFile out(Options.Archive);
  const TWriteSummary summary = plan.Write(out.Stream());
  out.Commit();
  plan.PrintSummary(EscapeForText(Options.Archive), summary);
  return 0;
}

int BuildCommand(const TBuildOptions& Options) {
  BuildLauncher(Options);
  return 0;
}

// create's archives, then build's launcher file of them. The archives are
// written under temporary names beside the output, which go when the launcher
// file is done or has failed.
int PackCommand(const TPackOptions& Options) {
  TCreatePlan first(Options, "pack");
  first.AddNamedFile(Options.Engine, Setup::EngineEntryName);
  AddInputs(first, Options.Inputs, Options.FilesFrom);
  std::optional<TCreatePlan> second;
  if (!Options.Data.empty()) {
    second.emplace(Options, "pack");
    for (const auto& input : Options.Data) second->AddInput(input);
  }
  first.Check(Options.Output);
  if (second) second->Check(Options.Output);
  FindUnpatchedMarker(ReadWholeFile(Options.Image));
  TBuildOptions launcher;
  launcher.Image = Options.Image;
  launcher.Output = Options.Output;
  launcher.CodePage = Options.CodePage;
  std::vector<std::unique_ptr<TPendingFile>> archives;
  std::vector<TWriteSummary> summaries;
  for (const TCreatePlan* plan : {&first, second ? &*second : nullptr}) {
    if (plan == nullptr) continue;
    archives.push_back(std::make_unique<TPendingFile>(Options.Output));
    summaries.push_back(plan->Write(archives.back()->Stream()));
    archives.back()->Stream().Seek(0, rtl::TSeekOrigin::soEnd);  // writes out what is buffered
    launcher.Archives.push_back(archives.back()->TempName());
  }
  BuildLauncher(launcher);
  first.PrintSummary(EscapeForText(Options.Output) + ": block 1", summaries.front());
  if (second) second->PrintSummary(EscapeForText(Options.Output) + ": block 2", summaries.back());
  return 0;
}

}  // namespace kvr
