// "create" and "build": the build step that makes launcher files. "create"
// writes an archive of files and folders; "build" appends payload blocks to a
// launcher image and patches the image's PayloadMarker with the offset of the
// first block. Both check everything before they write, and write under a
// temporary name, so a refusal or a failure leaves an existing output as it
// was.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/inst_compress.h"
#include "codec/engine.h"
#include "launcher/payload_blocks.h"
#include "launcher/payload_locator.h"
#include "launcher/setup.h"
#include "rtl/system.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/entry_walk.h"
#include "tools/kvr/files.h"
#include "tools/kvr/platform.h"

namespace kvr {
namespace {

using InstCompress::TArchiveHeader;
using InstCompress::TEntryHeader;

// Sizes in archives and payload blocks are signed 32-bit numbers.
constexpr std::int64_t SizeLimit = 0x7FFFFFFF;
constexpr std::size_t NameLimit = 32767;
constexpr std::int32_t CopyChunk = 1 << 20;
constexpr std::uint16_t ArchiveAttribute = 0x20;

// One file to be stored: where it comes from and what it will be called.
struct TSourceFile {
  std::string Path;
  std::string Name;  // the entry name, in the archive's code page
  std::string ShownName;
  TFileStatus Status;
  // Read whole before the archive is written: a pipe, or a file whose size
  // the system does not tell (those of /proc say 0).
  std::optional<std::vector<std::uint8_t>> Content;
  std::int64_t Size = 0;
};

using TIdentity = TFileStatus;

std::optional<TIdentity> IdentityOf(const std::string& Path) { return StatusOf(Path); }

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

// A line on standard error, when it is a terminal: bytes done and the speed,
// redrawn at most ten times a second.
class TCreateProgress {
 public:
  explicit TCreateProgress(std::int64_t Total) : FTotal(Total), FShown(StandardErrorIsTerminal()) {}
  ~TCreateProgress() {
    if (FDrawn) std::fputc('\n', stderr);
  }
  TCreateProgress(const TCreateProgress&) = delete;
  TCreateProgress& operator=(const TCreateProgress&) = delete;

  void Update(std::int64_t Done, bool Force = false) {
    if (!FShown) return;
    const auto now = Clock::now();
    if (!Force && now - FLast < std::chrono::milliseconds(100)) return;
    FLast = now;
    const double seconds = std::chrono::duration<double>(now - FStart).count();
    const double mib = 1 << 20;
    std::fprintf(stderr, "\rcreate: %.1f of %.1f MiB, %.1f MiB/s   ", static_cast<double>(Done) / mib,
                 static_cast<double>(FTotal) / mib, seconds > 0 ? static_cast<double>(Done) / mib / seconds : 0.0);
    std::fflush(stderr);
    FDrawn = true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::int64_t FTotal;
  bool FShown;
  bool FDrawn = false;
  Clock::time_point FStart = Clock::now();
  Clock::time_point FLast{};
};

class TCreatePlan {
 public:
  explicit TCreatePlan(const TOptions& Options) : FOptions(Options), FDecoder(Options.CodePage) {}

  void AddInput(const std::string& Argument);
  // Path under the entry name Utf8Name, whatever its own name.
  void AddNamedFile(const std::string& Path, const std::string& Utf8Name) { AddFile(Path, Utf8Name, Path); }
  void Check(const std::optional<TIdentity>& Output);
  void Write(rtl::TStream& Archive) const;

 private:
  const TOptions& FOptions;
  TNameDecoder FDecoder;
  std::vector<TSourceFile> FFiles;

  std::string EntryName(const std::string& Utf8Name, const std::string& Argument) const;
  void AddFile(const std::string& Path, const std::string& Utf8Name, const std::string& Argument);
  void AddTree(const std::string& Path, const std::string& Prefix, const std::string& Argument);
  void PlaceEmptyEntries();
  std::uint32_t FileDate(const TSourceFile& File) const;
  void WriteEntry(rtl::TStream& Archive, const TSourceFile& File, TCreateProgress& Progress,
                  std::int64_t DoneBefore) const;
  bool CodeEntry(rtl::TStream& Archive, rtl::TStream& Source, const TSourceFile& File, TEntryHeader& Entry,
                 TCreateProgress& Progress, std::int64_t DoneBefore) const;
};

// Utf8Name in the archive's code page, checked as a name that extracts safely.
std::string TCreatePlan::EntryName(const std::string& Utf8Name, const std::string& Argument) const {
  std::string name;
  if (!FDecoder.FromUtf8(Utf8Name, name)) {
    throw TUsageError("entry name " + EscapeForText(Utf8Name) + " (from " + EscapeForText(Argument) +
                      ") has characters that code page " + FOptions.CodePage + " lacks");
  }
  if (const char* reason = UnsafeNameReason(name)) {
    throw TUsageError("entry name \"" + EscapeForText(Utf8Name) + "\" (from " + EscapeForText(Argument) +
                      "): " + reason + "; names are relative and use \\ between folders");
  }
  if (name.size() > NameLimit) throw TUsageError("entry name longer than 32767 bytes: " + EscapeForText(Argument));
  return name;
}

void TCreatePlan::AddFile(const std::string& Path, const std::string& Utf8Name, const std::string& Argument) {
  TSourceFile file;
  file.Path = Path;
  file.Name = EntryName(Utf8Name, Argument);
  file.ShownName = EscapeForText(Utf8Name);
  const auto input = OpenInputFile(Path);
  file.Status = input->Status();
  if (file.Status.Kind != TFileKind::Regular || file.Status.Size == 0) {
    file.Content = ReadToEnd(*input, Path);
    file.Size = static_cast<std::int64_t>(file.Content->size());
  } else {
    file.Size = file.Status.Size;
  }
  if (file.Size > SizeLimit) throw TFileError(Path, "2 GiB or more, more than an archive entry holds", "EWriteError");
  FFiles.push_back(std::move(file));
}

// Folders in name order, so that the same tree gives the same archive.
void TCreatePlan::AddTree(const std::string& Path, const std::string& Prefix, const std::string& Argument) {
  for (const auto& name : FolderNames(Path)) {
    const std::string path = Path + "/" + name;
    const std::string entry = Prefix.empty() ? name : Prefix + "\\" + name;
    if (RequireStatus(path, "EFOpenError").Kind == TFileKind::Directory) {
      AddTree(path, entry, Argument);
    } else {
      AddFile(path, entry, Argument);
    }
  }
}

// FILE, FILE=NAME, DIR or DIR=PREFIX; a file without a name is called by its
// own name without its folder.
void TCreatePlan::AddInput(const std::string& Argument) {
  const std::size_t equals = Argument.find('=');
  if (equals == 0) throw TUsageError("no file before = in " + EscapeForText(Argument));
  const std::string path = Argument.substr(0, equals);
  const std::optional<std::string> name =
      equals == std::string::npos ? std::nullopt : std::optional<std::string>(Argument.substr(equals + 1));
  if (RequireStatus(path, "EFOpenError").Kind == TFileKind::Directory) {
    AddTree(path, name.value_or(""), Argument);
    return;
  }
  std::string own = LeafName(path);
  AddFile(path, name.value_or(own), Argument);
}

// The reader's walk ends once the running sum reaches TotalSize, so an empty
// entry after the last non-empty one would never be visited. Empty entries
// go just before the last non-empty entry instead.
void TCreatePlan::PlaceEmptyEntries() {
  const auto lastNonEmpty = std::find_if(FFiles.rbegin(), FFiles.rend(), [](const TSourceFile& f) { return f.Size > 0; });
  if (lastNonEmpty == FFiles.rend()) {
    throw TUsageError("every input is empty: an archive of empty files alone cannot be read back "
                      "(the reader visits no entry once the total size, 0, is reached)");
  }
  const auto last = std::prev(lastNonEmpty.base());
  const auto trailing = std::next(last);
  if (trailing == FFiles.end()) return;
  for (auto f = trailing; f != FFiles.end(); ++f) {
    std::fprintf(stderr, "kvr: note: empty entry %s placed before %s, where readers visit it\n",
                 f->ShownName.c_str(), last->ShownName.c_str());
  }
  std::rotate(last, trailing, FFiles.end());
}

void TCreatePlan::Check(const std::optional<TIdentity>& Output) {
  for (std::size_t i = 0; i < FFiles.size(); ++i) {
    if (SameFile(Output, FFiles[i].Status)) {
      throw TUsageError("the output " + EscapeForText(FOptions.File) + " is also an input");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (rtl::SameText(FFiles[i].Name, FFiles[j].Name)) {
        throw TUsageError("duplicate entry name " + FFiles[i].ShownName + " (from " + EscapeForText(FFiles[j].Path) +
                          " and " + EscapeForText(FFiles[i].Path) + ")");
      }
    }
  }
  std::int64_t total = 0;
  for (const auto& file : FFiles) total += file.Size;
  if (total > SizeLimit) throw TUsageError("the inputs add up to 2 GiB or more, more than an archive holds");
  PlaceEmptyEntries();
}

// Packed DOS date and time: local time of the file's modification, or
// SOURCE_DATE_EPOCH in UTC when it is set, for archives that do not depend on
// when and where they were made.
std::uint32_t TCreatePlan::FileDate(const TSourceFile& File) const {
  std::tm t{};
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
    const std::time_t when = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
    ::gmtime_r(&when, &t);
  } else {
    const std::time_t when = File.Content && File.Status.Kind != TFileKind::Regular ? std::time(nullptr) : File.Status.Modified;
    ::localtime_r(&when, &t);
  }
  if (t.tm_year < 80) return (1u << 21) | (1u << 16);  // 1980-01-01, the earliest
  if (t.tm_year > 207) t.tm_year = 207;                  // 2107, the latest year
  return static_cast<std::uint32_t>((t.tm_year - 80) << 25 | (t.tm_mon + 1) << 21 | t.tm_mday << 16 |
                                    t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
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
void CheckReadWhole(rtl::TStream& Source, const TSourceFile& File) {
  std::uint8_t extra;
  if (Source.Position() != File.Size || Source.Read(&extra, 1) > 0) {
    throw TFileError(File.Path, "the file changed while it was read", "EReadError");
  }
}

// Codes File into Archive at its position with the plan's method; false when
// the coded form does not come in under the budget (EUnableToCompress), and
// the entry is to be stored.
bool TCreatePlan::CodeEntry(rtl::TStream& Archive, rtl::TStream& Source, const TSourceFile& File,
                            TEntryHeader& Entry, TCreateProgress& Progress, std::int64_t DoneBefore) const {
  InstCompress::TCodecSettings settings;
  settings.Key = FOptions.Key;
  settings.CompressLevel = FOptions.Level;
  settings.OnShowProgress = [&](std::int32_t& Percentage) {
    Progress.Update(DoneBefore + File.Size * Percentage / 100);
  };
  const std::int64_t dataAt = Archive.Position();
  const std::uint8_t method = MethodCode(FOptions.Method);
  std::int32_t sum = 0;
  try {
    InstCompress::RunCodec(settings, Archive, Source, static_cast<std::int32_t>(File.Size),
                           static_cast<std::int32_t>(File.Size), method, sum, false, false);
  } catch (const InstCompress::EUnableToCompress&) {
    return false;
  } catch (const rtl::Exception& e) {
    throw TFileError(File.Path, e.Message(), e.ClassName());
  }
  CheckReadWhole(Source, File);
  Entry.CompressedSize = static_cast<std::int32_t>(Archive.Position() - dataAt);
  Entry.Method = method;
  const bool locked = FOptions.Key != 0;
  Entry.Checksum = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum) +
                                             static_cast<std::uint32_t>(locked ? FOptions.Key : 0));
  Entry.LockFlag = locked ? InstCompress::LockScrambled : 0;
  return true;
}

// The entry header goes first with the stored sizes and is written again
// once the data show how the entry was kept.
void TCreatePlan::WriteEntry(rtl::TStream& Archive, const TSourceFile& File, TCreateProgress& Progress,
                             std::int64_t DoneBefore) const {
  const std::int64_t headerAt = Archive.Position();
  TEntryHeader entry{};
  entry.NameLength = static_cast<std::int16_t>(File.Name.size());
  entry.FileDate = FileDate(File);
  entry.Attributes = ArchiveAttribute;
  entry.OriginalSize = static_cast<std::int32_t>(File.Size);
  entry.CompressedSize = static_cast<std::int32_t>(File.Size);
  entry.Method = InstCompress::cmNone;
  WriteRecord(Archive, entry);
  Archive.WriteBuffer(File.Name.data(), static_cast<std::int32_t>(File.Name.size()));
  const std::int64_t dataAt = Archive.Position();
  const auto source = OpenSource(File);
  const bool coding = MethodCode(FOptions.Method) != InstCompress::cmNone && File.Size > 0;
  const bool coded = coding && CodeEntry(Archive, *source, File, entry, Progress, DoneBefore);
  if (!coded) {
    // What the encoder wrote before it gave up is shorter than the stored
    // bytes that now take its place.
    Archive.SetPosition(dataAt);
    source->SetPosition(0);
    if (File.Size > 0) ForFile(File.Path, [&] { Archive.CopyFrom(*source, File.Size); });
    CheckReadWhole(*source, File);
  }
  const std::int64_t end = Archive.Position();
  Archive.SetPosition(headerAt);
  WriteRecord(Archive, entry);
  Archive.SetPosition(end);
  if (!FOptions.Verbose) return;
  if (coded) {
    std::fprintf(stderr, "a %s: %lld -> %d bytes, %s%s\n", File.ShownName.c_str(), static_cast<long long>(File.Size),
                 static_cast<int>(entry.CompressedSize), FOptions.Method.c_str(), FOptions.Key ? ", locked" : "");
  } else {
    std::fprintf(stderr, "a %s: %lld bytes, stored%s\n", File.ShownName.c_str(), static_cast<long long>(File.Size),
                 coding ? (" (the " + FOptions.Method + " output would not fit in the input's size)").c_str() : "");
  }
}

void TCreatePlan::Write(rtl::TStream& Archive) const {
  std::int64_t total = 0;
  for (const auto& file : FFiles) total += file.Size;
  InstCompress::TKavraInstCompress component(nullptr);
  component.Key = FOptions.Key;
  TArchiveHeader header{};
  const std::uint8_t method = MethodCode(FOptions.Method);
  component.BuildArchiveHeader(header, InstCompress::CompressIDTable[method], InstCompress::caMulti,
                               static_cast<std::int32_t>(total));
  WriteRecord(Archive, header);
  TCreateProgress progress(total);
  std::int64_t done = 0;
  for (const auto& file : FFiles) {
    WriteEntry(Archive, file, progress, done);
    done += file.Size;
    progress.Update(done, &file == &FFiles.back());
  }
}

// The single unpatched marker of Image, or an error naming what is wrong.
std::size_t FindUnpatchedMarker(const std::vector<char>& Image) {
  const auto marker = Setup::PayloadMarkerText();
  const std::string_view text(marker.data(), marker.size());
  const std::string_view image(Image.data(), Image.size());
  const std::size_t at = image.find(text);
  if (at == std::string_view::npos) throw TUsageError("the image holds no payload marker");
  if (image.find(text, at + 1) != std::string_view::npos) throw TUsageError("the image holds the marker twice");
  if (at + Setup::PayloadMarkerSize > image.size() ||
      static_cast<std::uint8_t>(image[at + text.size()]) != Setup::PayloadPlaceholder) {
    throw TUsageError("the image's payload marker is already patched");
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

// Why ArchiveFile cannot be a payload block, or an empty text when it can:
// an archive whose walk ends on whole entries at its end; the first block must
// also hold the installer engine.
std::string PayloadProblem(const std::string& ArchiveFile, bool First) {
  const auto file = OpenInputFile(ArchiveFile);
  const std::int64_t size = file->Size();
  if (size < static_cast<std::int64_t>(sizeof(TArchiveHeader))) return "shorter than an archive header";
  InstCompress::TKavraInstCompress component(nullptr);
  TArchiveWalk walk;
  int engines = 0;
  try {
    WalkArchive(component, *file, walk, [&](const TEntryHeader&, const std::string& name, std::int64_t) {
      if (rtl::SameText(name, Setup::EngineEntryName)) ++engines;
    });
  } catch (const rtl::Exception& e) {
    return std::string("not an archive: ") + e.Message() + " (" + e.ClassName() + ")";
  }
  if (walk.Walk.How != InstCompress::TWalkEnd::weCut || walk.Walk.End != size ||
      walk.OriginalTotal != walk.Header.TotalSize) {
    return "its entries do not end at its end (kvr test says where)";
  }
  if (First && engines != 1) {
    return std::string(engines ? "holds " : "holds no ") + Setup::EngineEntryName +
           (engines ? " more than once" : "");
  }
  return {};
}

// One payload block: the archive's byte count, then the archive.
void AppendBlock(rtl::TStream& Out, const std::string& ArchiveFile) {
  const std::vector<char> archive = ReadWholeFile(ArchiveFile);
  char count[4];
  StoreLittleEndian32(count, static_cast<std::uint32_t>(archive.size()));
  Out.WriteBuffer(count, 4);
  Out.WriteBuffer(archive.data(), static_cast<std::int32_t>(archive.size()));
}

void CheckBuildInputs(const TOptions& Options, const std::vector<std::string>& Archives) {
  const std::optional<TIdentity> output = IdentityOf(Options.Output);
  std::vector<std::string> inputs = Archives;
  inputs.push_back(Options.Image);
  for (const auto& input : inputs) {
    if (SameFile(output, RequireStatus(input, "EFOpenError"))) throw TUsageError("the output " + EscapeForText(Options.Output) + " is also an input");
  }
  std::int64_t total = 0;
  for (std::size_t i = 0; i < Archives.size(); ++i) {
    const std::string& archive = Archives[i];
    const std::int64_t size = RequireStatus(archive, "EFOpenError").Size;
    // A size field of 0 would make the launcher stage its whole file.
    if (size == 0) throw TUsageError(EscapeForText(archive) + " is empty; a payload block needs an archive");
    if (size > SizeLimit) throw TUsageError(EscapeForText(archive) + " is 2 GiB or more");
    total += size + 4;
    if (Options.Force) continue;
    const std::string problem = PayloadProblem(archive, i == 0);
    if (!problem.empty()) {
      throw TUsageError(EscapeForText(archive) + ": " + problem + (i == 0 ? " (--force takes it all the same)" : ""));
    }
  }
  if (total > SizeLimit) throw TUsageError("the payload adds up to 2 GiB or more");
}

// The first block follows the image, which is padded with zero bytes where
// its length would give the offset a lowest byte of "X", the placeholder.
void BuildLauncher(const TOptions& Options, const std::vector<std::string>& Archives) {
  std::vector<char> image = ReadWholeFile(Options.Image);
  const std::size_t marker = FindUnpatchedMarker(image);
  CheckBuildInputs(Options, Archives);
  if ((image.size() & 0xFF) == Setup::PayloadPlaceholder) image.push_back('\0');
  if (static_cast<std::int64_t>(image.size()) > SizeLimit) throw TUsageError("the image is 2 GiB or more");
  const auto offset = static_cast<std::int32_t>(image.size());
  StoreLittleEndian32(image.data() + marker + Setup::PayloadMarkerTextLength, static_cast<std::uint32_t>(offset));
  TPendingFile out(Options.Output);
  out.Stream().WriteBuffer(image.data(), offset);
  for (const auto& archive : Archives) AppendBlock(out.Stream(), archive);
  if (const auto status = StatusOf(Options.Image)) out.SetMode(status->Mode);
  out.Commit();
}

}  // namespace

int CreateCommand(const TOptions& Options) {
  TCreatePlan plan(Options);
  for (const auto& input : Options.Names) plan.AddInput(input);
  plan.Check(IdentityOf(Options.File));
  TPendingFile out(Options.File);
  plan.Write(out.Stream());
  out.Commit();
  return 0;
}

int BuildCommand(const TOptions& Options) {
  BuildLauncher(Options, Options.Names);
  return 0;
}

// The archives are written under temporary names beside the output, which go
// when the launcher file is done or has failed.
int PackCommand(const TOptions& Options) {
  TCreatePlan first(Options);
  first.AddNamedFile(Options.Engine, Setup::EngineEntryName);
  for (const auto& input : Options.Names) first.AddInput(input);
  const std::optional<TIdentity> output = IdentityOf(Options.Output);
  first.Check(output);
  std::optional<TCreatePlan> second;
  if (!Options.Data.empty()) {
    second.emplace(Options);
    for (const auto& input : Options.Data) second->AddInput(input);
    second->Check(output);
  }
  FindUnpatchedMarker(ReadWholeFile(Options.Image));
  std::vector<std::unique_ptr<TPendingFile>> archives;
  std::vector<std::string> names;
  for (const TCreatePlan* plan : {&first, second ? &*second : nullptr}) {
    if (plan == nullptr) continue;
    archives.push_back(std::make_unique<TPendingFile>(Options.Output));
    plan->Write(archives.back()->Stream());
    archives.back()->Stream().Seek(0, rtl::TSeekOrigin::soEnd);  // writes out what is buffered
    names.push_back(archives.back()->TempName());
  }
  BuildLauncher(Options, names);
  return 0;
}

}  // namespace kvr
