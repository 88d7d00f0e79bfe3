// "list" and "info": what an archive or launcher file holds, without expanding.
#include <algorithm>
#include <cstdio>

#include "tools/kvr/archive_input.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/entry_walk.h"

namespace kvr {
namespace {

using InstCompress::TKavraInstCompress;

const char* KindName(TInputKind kind) {
  switch (kind) {
    case TInputKind::Archive: return "archive";
    case TInputKind::Launcher: return "launcher file";
    case TInputKind::Unrecognized: break;
  }
  return "neither an archive nor a launcher file with a payload";
}

void PrintEntry(const TVisitedEntry& entry) {
  const auto& h = entry.Header;
  std::printf("%-5s %12d %12d %5d  %08X  %s  %s\n", MethodName(h.Method).c_str(), static_cast<int>(h.OriginalSize),
              static_cast<int>(h.CompressedSize), static_cast<int>(h.LockFlag),
              static_cast<unsigned>(static_cast<std::int32_t>(h.Checksum)), FormatDosDateTime(h.FileDate).c_str(),
              entry.Name.c_str());
}

// A launcher file: the image, then payload blocks of a 32-bit byte count and
// that many bytes each, to the end of the file.
void PrintLauncherLayout(const TArchiveInput& input) {
  const std::int64_t payloadOffset = input.ArchiveOffset - 4;
  std::printf("launcher image: %lld bytes, payload offset %lld\n", static_cast<long long>(payloadOffset),
              static_cast<long long>(payloadOffset));
  std::int64_t at = payloadOffset;
  for (int block = 1; at < input.FileSize; ++block) {
    std::uint8_t count[4] = {};
    input.File->SetPosition(at);
    const std::int32_t got = input.File->Read(count, 4);
    const std::int64_t declared = count[0] | count[1] << 8 | count[2] << 16 | static_cast<std::int64_t>(count[3]) << 24;
    const std::int64_t present = std::max<std::int64_t>(0, std::min(declared, input.FileSize - at - got));
    std::printf("payload block %d at offset %lld: %lld bytes declared", block, static_cast<long long>(at),
                static_cast<long long>(declared));
    if (got < 4 || present < declared) std::printf(", cut short: %lld present", static_cast<long long>(present));
    std::putchar('\n');
    at += got + present;
    if (got < 4 || present < declared) break;
  }
}

}  // namespace

int ListCommand(const TArguments& Args) {
  TArchiveInput input = OpenArchiveInput(Args.Positional[0]);
  TKavraInstCompress component(nullptr);
  std::printf("%-5s %12s %12s %5s  %-8s  %-19s  %s\n", "Meth", "Original", "Compressed", "Lock", "Checksum",
              "Date", "Name");
  const TWalkResult walk = WalkEntries(component, *input.Archive, PrintEntry);
  std::printf("%d entries; archive method %s, total size %d, lock flag %d\n", walk.Entries, walk.MethodID.c_str(),
              static_cast<int>(walk.Header.TotalSize), static_cast<int>(walk.Header.LockFlag));
  return 0;
}

int InfoCommand(const TArguments& Args) {
  TArchiveInput input = OpenArchiveInput(Args.Positional[0]);
  std::printf("%s: %s, %lld bytes\n", Args.Positional[0].c_str(), KindName(input.Kind),
              static_cast<long long>(input.FileSize));
  const bool readsAsEmpty = input.ArchiveSize < static_cast<std::int64_t>(sizeof(InstCompress::TArchiveHeader));
  if (input.Kind == TInputKind::Unrecognized && !readsAsEmpty) return 1;
  if (input.Kind == TInputKind::Launcher) PrintLauncherLayout(input);
  std::printf("archive at offset %lld, %lld bytes\n", static_cast<long long>(input.ArchiveOffset),
              static_cast<long long>(input.ArchiveSize));
  TKavraInstCompress component(nullptr);
  std::int64_t dataBytes = 0;
  const TWalkResult walk = WalkEntries(component, *input.Archive, [&](const TVisitedEntry& entry) {
    dataBytes += entry.Header.CompressedSize;
  });
  if (readsAsEmpty) {
    std::puts("shorter than an archive header: reads as an empty archive");
    return 0;
  }
  std::printf("header: method %s, total size %d, archive type %d, lock flag %d\n", walk.MethodID.c_str(),
              static_cast<int>(walk.Header.TotalSize), static_cast<int>(walk.Header.ArchiveType),
              static_cast<int>(walk.Header.LockFlag));
  std::printf("entries: %d, %lld data bytes; the walk ends at offset %lld", walk.Entries,
              static_cast<long long>(dataBytes), static_cast<long long>(walk.End));
  const std::int64_t trailing = input.ArchiveSize - walk.End;
  if (trailing > 0) std::printf(", %lld bytes after it are not read", static_cast<long long>(trailing));
  std::putchar('\n');
  return 0;
}

}  // namespace kvr
