// "extract" and "test": expanding entries.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "rtl/exceptions.h"
#include "rtl/system.h"
#include "tools/kvr/archive_input.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/entry_walk.h"
#include "tools/kvr/output.h"

namespace kvr {
namespace {

using InstCompress::TKavraInstCompress;

// Entries at least this large get a progress bar.
constexpr std::int64_t LargeEntry = 4 << 20;

struct TMatches {
  int Count = 0;
  std::int64_t Bytes = 0;
};

TMatches CountMatches(TKavraInstCompress& component, rtl::TStream& archive, const std::string& name) {
  TMatches matches;
  WalkEntries(component, archive, [&](const TVisitedEntry& entry) {
    if (rtl::SameText(entry.Name, name)) {
      ++matches.Count;
      matches.Bytes += entry.Header.OriginalSize;
    }
  });
  archive.SetPosition(0);
  return matches;
}

}  // namespace

std::int32_t ParseKey(const std::string& Text) {
  const bool hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  char* end = nullptr;
  errno = 0;
  const long long value = hex ? static_cast<long long>(std::strtoull(Text.c_str() + 2, &end, 16))
                              : std::strtoll(Text.c_str(), &end, 10);
  const bool fits = hex ? value >= 0 && value <= 0xFFFFFFFFLL : value >= INT32_MIN && value <= INT32_MAX;
  if (Text.empty() || *end != '\0' || errno != 0 || !fits) throw TUsageError("invalid key " + Text);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

int ExtractCommand(const TArguments& Args) {
  const std::string& entryName = Args.Positional[1];
  TArchiveInput input = OpenArchiveInput(Args.Positional[0]);
  TKavraInstCompress component(nullptr);
  component.Key = Args.Key;
  const TMatches matches = CountMatches(component, *input.Archive, entryName);
  if (matches.Count == 0) {
    std::fprintf(stderr, "kvr: warning: no entry named \"%s\"; nothing written\n", entryName.c_str());
    return 0;
  }
  TOutputTarget output(Args.Output.value_or("-"));
  if (matches.Bytes >= LargeEntry) component.OnShowProgress = MakeProgressBar(entryName);
  component.ExtractEntry(*input.Archive, output.Stream(), entryName);
  FinishProgressBar(component.OnShowProgress);
  output.Commit();
  return 0;
}

int TestCommand(const TArguments& Args) {
  TArchiveInput input = OpenArchiveInput(Args.Positional[0]);
  TKavraInstCompress component(nullptr);
  component.Key = Args.Key;
  int failed = 0;
  const TWalkResult walk = WalkEntries(component, *input.Archive, [&](const TVisitedEntry& entry) {
    const auto& h = entry.Header;
    TNullStream sink;
    if (h.OriginalSize >= LargeEntry) component.OnShowProgress = MakeProgressBar(entry.Name);
    try {
      component.ExpandEntry(sink, *input.Archive, h.CompressedSize, h.OriginalSize, h.Checksum, h.Method,
                            entry.MethodID, h.LockFlag);
      FinishProgressBar(component.OnShowProgress);
      std::printf("OK      %s\n", entry.Name.c_str());
    } catch (const rtl::Exception& e) {
      FinishProgressBar(component.OnShowProgress);
      std::printf("FAILED  %s: %s: %s\n", entry.Name.c_str(), e.ClassName(), e.Message().c_str());
      ++failed;
    }
    component.OnShowProgress = nullptr;
  });
  std::printf("%d entries tested, %d failed\n", walk.Entries, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace kvr
