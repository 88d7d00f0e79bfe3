// "create" and "build": the build step that makes launcher files. "create"
// writes an archive of stored entries; "build" appends payload blocks to a
// launcher image and patches the image's PayloadMarker with the offset of the
// first block.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "archive/records.h"
#include "launcher/payload_locator.h"
#include "rtl/exceptions.h"
#include "rtl/streams.h"
#include "tools/kvr/commands.h"

namespace kvr {
namespace {

using InstCompress::TArchiveHeader;
using InstCompress::TEntryHeader;

// Offsets and sizes in launcher files and archives are signed 32-bit numbers.
constexpr std::int64_t SizeLimit = 0x7FFFFFFF;

// Removes a half-written output unless the write was completed.
class TOutputFile {
 public:
  explicit TOutputFile(const std::string& FileName) : FStream(FileName, rtl::fmCreate) {}
  ~TOutputFile() {
    if (!FDone) ::unlink(FStream.FileName().c_str());
  }
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  rtl::TStream& Stream() { return FStream; }
  void Done() { FDone = true; }

 private:
  rtl::TFileStream FStream;
  bool FDone = false;
};

struct TSourceFile {
  std::string Path;
  std::string Name;  // the entry name
};

// FILE or FILE=NAME; without a name, the file name without its directory.
TSourceFile ParseSource(const std::string& Argument) {
  const std::size_t equals = Argument.find('=');
  if (equals == 0) throw TUsageError("no file before = in " + Argument);
  if (equals != std::string::npos) return {Argument.substr(0, equals), Argument.substr(equals + 1)};
  return {Argument, Argument.substr(Argument.find_last_of('/') + 1)};
}

std::uint32_t DosDateTime(std::time_t Time) {
  std::tm t{};
  ::localtime_r(&Time, &t);
  if (t.tm_year < 80) return (1u << 21) | (1u << 16);  // 1980-01-01, the earliest
  return static_cast<std::uint32_t>((t.tm_year - 80) << 25 | (t.tm_mon + 1) << 21 | t.tm_mday << 16 |
                                    t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
}

template <typename Record>
void WriteRecord(rtl::TStream& Stream, const Record& Value) {
  Stream.WriteBuffer(&Value, static_cast<std::int32_t>(sizeof Value));
}

std::int32_t CheckedSize(std::int64_t Size, const std::string& What) {
  if (Size > SizeLimit) throw rtl::EWriteError(What + " is too large (2 GiB or more)");
  return static_cast<std::int32_t>(Size);
}

void WriteStoredEntry(rtl::TStream& Archive, const TSourceFile& Source) {
  if (Source.Name.empty() || Source.Name.size() > 32767) throw TUsageError("invalid entry name for " + Source.Path);
  rtl::TFileStream file(Source.Path, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  const std::int32_t size = CheckedSize(file.Size(), Source.Path);
  struct stat status {};
  ::fstat(static_cast<int>(file.Handle()), &status);
  TEntryHeader header{};
  header.NameLength = static_cast<std::int16_t>(Source.Name.size());
  header.FileDate = DosDateTime(status.st_mtime);
  header.Attributes = 0x20;
  header.OriginalSize = size;
  header.CompressedSize = size;
  header.Method = InstCompress::cmNone;
  WriteRecord(Archive, header);
  Archive.WriteBuffer(Source.Name.data(), static_cast<std::int32_t>(Source.Name.size()));
  if (size > 0) Archive.CopyFrom(file, size);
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
  rtl::TFileStream file(FileName, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  std::vector<char> bytes(static_cast<std::size_t>(CheckedSize(file.Size(), FileName)));
  file.ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  return bytes;
}

void StoreLittleEndian32(char* To, std::uint32_t Value) {
  for (int i = 0; i < 4; ++i) To[i] = static_cast<char>((Value >> (8 * i)) & 0xFF);
}

// One payload block: the archive's byte count, then the archive.
void AppendBlock(rtl::TStream& Out, const std::string& ArchiveFile) {
  rtl::TFileStream archive(ArchiveFile, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  const std::int32_t size = CheckedSize(archive.Size(), ArchiveFile);
  char count[4];
  StoreLittleEndian32(count, static_cast<std::uint32_t>(size));
  Out.WriteBuffer(count, 4);
  if (size > 0) Out.CopyFrom(archive, size);
}

}  // namespace

int CreateCommand(const TArguments& Args) {
  std::vector<TSourceFile> sources;
  for (std::size_t i = 1; i < Args.Positional.size(); ++i) sources.push_back(ParseSource(Args.Positional[i]));
  std::int64_t total = 0;
  for (const auto& source : sources) {
    rtl::TFileStream file(source.Path, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    total += file.Size();
  }
  TArchiveHeader header{};
  header.Magic = InstCompress::ArchiveMagic;
  std::memcpy(header.MethodID.data(), InstCompress::CompressIDTable[InstCompress::cmNone].data(), 3);
  header.TotalSize = CheckedSize(total, "the archive");
  header.ArchiveType = InstCompress::caMulti;
  TOutputFile out(Args.Positional[0]);
  WriteRecord(out.Stream(), header);
  for (const auto& source : sources) WriteStoredEntry(out.Stream(), source);
  out.Done();
  return 0;
}

// The first block follows the image, which is padded with zero bytes where
// its length would give the offset a lowest byte of "X", the placeholder.
int BuildCommand(const TArguments& Args) {
  if (!Args.Image || !Args.Output) throw TUsageError("build needs --image IMAGE and -o OUT");
  std::vector<char> image = ReadWholeFile(*Args.Image);
  const std::size_t marker = FindUnpatchedMarker(image);
  if ((image.size() & 0xFF) == Setup::PayloadPlaceholder) image.push_back('\0');
  const std::int32_t offset = CheckedSize(static_cast<std::int64_t>(image.size()), "the image");
  StoreLittleEndian32(image.data() + marker + Setup::PayloadMarkerTextLength, static_cast<std::uint32_t>(offset));
  TOutputFile out(*Args.Output);
  out.Stream().WriteBuffer(image.data(), offset);
  for (const auto& archive : Args.Positional) AppendBlock(out.Stream(), archive);
  struct stat status {};
  if (::stat(Args.Image->c_str(), &status) == 0) ::chmod(Args.Output->c_str(), status.st_mode & 07777);
  out.Done();
  return 0;
}

}  // namespace kvr
