// "list" and "info": what an archive or launcher file holds, without expanding.
#include <cstdio>

#include "tools/kvr/archive_input.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/entry_walk.h"

namespace kvr {
namespace {

using InstCompress::TKavraInstCompress;

const char* KindName(TInputKind kind) { return kind == TInputKind::Launcher ? "launcher file" : "archive"; }

void PrintEntry(const TVisitedEntry& entry) {
  const auto& h = entry.Header;
  std::printf("%-5s %12d %12d %5d  %08X  %s  %s\n", MethodName(h.Method).c_str(), static_cast<int>(h.OriginalSize),
              static_cast<int>(h.CompressedSize), static_cast<int>(h.LockFlag),
              static_cast<unsigned>(static_cast<std::int32_t>(h.Checksum)), FormatDosDateTime(h.FileDate).c_str(),
              entry.Name.c_str());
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
  std::printf("archive at offset %lld, %lld bytes\n", static_cast<long long>(input.ArchiveOffset),
              static_cast<long long>(input.ArchiveSize));
  TKavraInstCompress component(nullptr);
  std::int64_t dataBytes = 0;
  const TWalkResult walk = WalkEntries(component, *input.Archive, [&](const TVisitedEntry& entry) {
    dataBytes += entry.Header.CompressedSize;
  });
  if (input.ArchiveSize < static_cast<std::int64_t>(sizeof(InstCompress::TArchiveHeader))) {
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
