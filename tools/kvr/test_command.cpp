// "test": whether a file is what it claims to be. An archive passes when its
// walk ends exactly at its TotalSize on whole entries and every entry expands
// and checks; a launcher file also needs every payload block to fit the file
// and its first block to hold the installer engine. Everything else is a
// finding, one line each, and makes the exit status 1.
#include <cstdio>
#include <string>

#include "launcher/setup.h"
#include "rtl/exceptions.h"
#include "rtl/system.h"
#include "tools/kvr/archive_input.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/entry_walk.h"
#include "tools/kvr/output.h"

namespace kvr {
namespace {

using InstCompress::TEntryHeader;
using InstCompress::TKavraInstCompress;
using InstCompress::TWalkEnd;

constexpr std::int64_t LargeEntry = 4 << 20;
constexpr auto ArchiveHeaderSize = static_cast<std::int64_t>(sizeof(InstCompress::TArchiveHeader));

struct TTally {
  int Tested = 0;
  int Stored = 0;
  int Failed = 0;
  int Findings = 0;
};

class TTester {
 public:
  TTester(const TOptions& Options, const TArchiveInput& Input)
      : FOptions(Options), FInput(Input), FDecoder(Options.CodePage) {}

  void Finding(const std::string& Where, const std::string& Text) {
    std::printf("FINDING %s: %s\n", Where.c_str(), Text.c_str());
    ++FTally.Findings;
  }

  void TestArchive(const TArchiveSpan& Span);
  const TTally& Tally() const { return FTally; }

 private:
  const TOptions& FOptions;
  const TArchiveInput& FInput;
  TNameDecoder FDecoder;
  TTally FTally;

  // Null when the entry checks out; else why it does not.
  std::string TestEntry(TKavraInstCompress& Component, rtl::TStream& Archive, const TEntryHeader& Entry,
                        std::int64_t DataStart, const std::string& MethodID, const std::string& Shown);
  void CheckWalkEnd(const std::string& Where, const TArchiveWalk& Walk, std::int64_t Size);
};

std::string TTester::TestEntry(TKavraInstCompress& Component, rtl::TStream& Archive, const TEntryHeader& Entry,
                               std::int64_t DataStart, const std::string& MethodID, const std::string& Shown) {
  const std::int32_t original = Entry.OriginalSize, compressed = Entry.CompressedSize;
  if (original < 0) return "negative original size " + std::to_string(original);
  if (DataStart + compressed > Archive.Size()) {
    return "data cut short: " + std::to_string(Archive.Size() - DataStart) + " of " + std::to_string(compressed) +
           " bytes present";
  }
  switch (Entry.Method) {
    case InstCompress::cmNone:
      if (compressed != original) {
        return "stored entry of " + std::to_string(original) + " bytes holds " + std::to_string(compressed);
      }
      return {};
    case InstCompress::cmRLE:
    case InstCompress::cmLZH:
    case InstCompress::cmLH5:
      break;
    case InstCompress::cmCustom:
      return "method CUS needs the application's own decoder; the launcher writes nothing for it";
    default:
      return "unknown method " + MethodName(Entry.Method) + "; the launcher writes nothing for it";
  }
  TNullStream sink;
  if (original >= LargeEntry) Component.OnShowProgress = MakeProgressBar(Shown);
  std::string failure;
  try {
    Component.ExpandEntry(sink, Archive, compressed, original, Entry.Checksum, Entry.Method, MethodID,
                          Entry.LockFlag);
  } catch (const rtl::Exception& e) {
    failure = std::string(e.ClassName()) + ": " + e.Message();
  }
  FinishProgressBar(Component.OnShowProgress);
  Component.OnShowProgress = nullptr;
  if (failure.empty() && sink.Size() != original) {
    failure = "expanded to " + std::to_string(sink.Size()) + " bytes, the header says " + std::to_string(original);
  }
  return failure;
}

void TTester::CheckWalkEnd(const std::string& Where, const TArchiveWalk& Walk, std::int64_t Size) {
  const auto at = std::to_string(Walk.Walk.End);
  switch (Walk.Walk.How) {
    case TWalkEnd::weNegativeSize:
      Finding(Where, "the entry at offset " + at + " has a negative compressed size; the walk ends there");
      break;
    case TWalkEnd::weTotalReached:
      Finding(Where, "the entries from offset " + at + " lie beyond the total size and are never read");
      break;
    case TWalkEnd::weCut:
      if (Walk.Walk.End != Size) {
        Finding(Where, "an entry header or name cut short at offset " + at + " (" +
                           std::to_string(Size - Walk.Walk.End) + " bytes left)");
      }
      break;
  }
  if (Walk.OriginalTotal != Walk.Header.TotalSize) {
    Finding(Where, "the entries add up to " + std::to_string(Walk.OriginalTotal) + " bytes, the total size says " +
                       std::to_string(static_cast<std::int32_t>(Walk.Header.TotalSize)));
  }
}

void TTester::TestArchive(const TArchiveSpan& Span) {
  const std::string where = Span.Block ? "payload block " + std::to_string(Span.Block) : EscapeForText(FInput.FileName);
  if (Span.Size < ArchiveHeaderSize) {
    Finding(where, "shorter than an archive header (" + std::to_string(Span.Size) + " bytes): no archive");
    return;
  }
  const auto archive = FInput.Open(Span);
  TKavraInstCompress component(nullptr);
  component.Key = FOptions.Key;
  int engines = 0;
  TArchiveWalk walk;
  try {
    WalkArchive(component, *archive, walk, [&](const TEntryHeader& h, const std::string& name, std::int64_t start) {
      const std::string shown = ShownName(FDecoder, name);
      if (const std::string problem = EntryNameProblem(FDecoder, name, false); !problem.empty()) {
        Finding(where, shown + ": " + problem);
      }
      if (rtl::SameText(name, Setup::EngineEntryName)) ++engines;
      ++FTally.Tested;
      const std::string failure = TestEntry(component, *archive, h, start, walk.MethodID, shown);
      if (!failure.empty()) {
        ++FTally.Failed;
        std::printf("FAILED  %s: %s\n", shown.c_str(), failure.c_str());
      } else if (h.Method == InstCompress::cmNone) {
        ++FTally.Stored;
        std::printf("STORED  %s: stored, not verifiable\n", shown.c_str());
      } else {
        std::printf("OK      %s\n", shown.c_str());
      }
    });
  } catch (const rtl::Exception& e) {
    Finding(where, std::string(e.ClassName()) + ": " + e.Message());
    return;
  }
  CheckWalkEnd(where, walk, Span.Size);
  if (Span.Block != 1) return;
  if (engines == 0) {
    Finding(where, std::string("holds no ") + Setup::EngineEntryName + ": the launcher starts nothing");
  } else if (engines > 1) {
    Finding(where, std::string("holds ") + Setup::EngineEntryName + " " + std::to_string(engines) +
                       " times: the launcher writes them one after the other");
  }
}

}  // namespace

int TestCommand(const TOptions& Options) {
  TArchiveInput input = OpenArchiveInput(Options.File);
  TTester tester(Options, input);
  if (input.Kind == TInputKind::Unrecognized) {
    tester.Finding(EscapeForText(Options.File), "neither an archive nor a launcher file with a payload");
  } else {
    for (const auto& finding : input.LayoutFindings) tester.Finding(EscapeForText(Options.File), finding);
    for (const auto& span : input.Archives(Options.Block)) tester.TestArchive(span);
  }
  const TTally& t = tester.Tally();
  std::printf("%d entries tested: %d OK, %d stored (not verifiable), %d failed; %d findings\n", t.Tested,
              t.Tested - t.Stored - t.Failed, t.Stored, t.Failed, t.Findings);
  return t.Failed == 0 && t.Findings == 0 ? 0 : 1;
}

}  // namespace kvr
