// "test": whether a file is what it claims to be. An archive passes when its
// walk ends exactly at its TotalSize on whole entries and every entry expands
// and checks; a launcher file also needs every payload block to fit the file
// and its first block to hold an installer engine that the launcher, which
// reads it with no key, can expand. Everything else is a
// finding, one line each, and makes the exit status 1.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

constexpr std::int64_t LargeEntry = 4 << 20;

struct TTally {
  int Tested = 0;
  int Stored = 0;
  int Failed = 0;
  int Findings = 0;
};

class TTester {
 public:
  TTester(const TTestOptions& Options, const TArchiveInput& Input)
      : FOptions(Options), FInput(Input), FDecoder(Options.CodePage) {}

  void Finding(const std::string& Where, const std::string& Text) {
    std::printf("FINDING %s: %s\n", Where.c_str(), EscapeForText(Text).c_str());
    ++FTally.Findings;
  }

  void TestArchive(const TArchiveSpan& Span);
  const TTally& Tally() const { return FTally; }

 private:
  const TTestOptions& FOptions;
  const TArchiveInput& FInput;
  TNameDecoder FDecoder;
  TTally FTally;

  // Each file of Names that is also a folder of another entry: extraction
  // cannot make both.
  void FindFolderClashes(const std::string& Where, const std::vector<std::string>& Names);
  // Empty when the entry expands and checks out; else why it does not.
  std::string TestEntry(TKavraInstCompress& Component, rtl::TStream& Archive, const TEntryHeader& Entry,
                        const std::string& MethodID, const std::string& Shown);
};

std::string TTester::TestEntry(TKavraInstCompress& Component, rtl::TStream& Archive, const TEntryHeader& Entry,
                               const std::string& MethodID, const std::string& Shown) {
  const std::int32_t original = Entry.OriginalSize;
  TNullStream sink;
  if (original >= LargeEntry) Component.OnShowProgress = MakeProgressBar(Shown);
  std::string failure;
  try {
    Component.ExpandEntry(sink, Archive, Entry.CompressedSize, original, Entry.Checksum, Entry.Method, MethodID,
                          Entry.LockFlag);
  } catch (const rtl::Exception& e) {
    failure = ExpandFailure(e, FOptions.Key);
  }
  FinishProgressBar(Component.OnShowProgress);
  Component.OnShowProgress = nullptr;
  if (failure.empty() && sink.Size() != original) {
    failure = "expanded to " + std::to_string(sink.Size()) + " bytes, the header says " + std::to_string(original);
  }
  return failure;
}

void TTester::FindFolderClashes(const std::string& Where, const std::vector<std::string>& Names) {
  const std::vector<std::string_view> names(Names.begin(), Names.end());
  for (const auto& clash : NameClashes(FDecoder, names)) {
    if (clash.SameName) continue;
    Finding(Where, ClashText(clash, ShownName(FDecoder, names[clash.First]), ShownName(FDecoder, names[clash.Second])) +
                       ": extraction cannot make both");
  }
}

void TTester::TestArchive(const TArchiveSpan& Span) {
  const std::string where = Span.Block ? "payload block " + std::to_string(Span.Block) : EscapeForText(FInput.FileName);
  const auto archive = FInput.Open(Span);
  TKavraInstCompress component(nullptr);
  component.Key = FOptions.Key;
  int engines = 0;
  TArchiveWalk walk;
  TFindings findings;
  std::vector<std::string> names;
  const bool read = WalkAndCheck(
      component, *archive, Span.Size, walk, findings,
      [&](const TEntryHeader& h, const std::string& name, std::int64_t, const std::string& problem) {
        const std::string shown = ShownName(FDecoder, name);
        if (const std::string nameProblem = EntryNameProblem(FDecoder, name, false); !nameProblem.empty()) {
          Finding(where, shown + ": " + nameProblem);
        }
        if (rtl::SameText(name, Setup::EngineEntryName)) ++engines;
        names.push_back(name);
        ++FTally.Tested;
        const std::string failure = problem.empty() ? TestEntry(component, *archive, h, walk.MethodID, shown) : problem;
        if (!failure.empty()) {
          ++FTally.Failed;
          std::printf("FAILED  %s: %s\n", shown.c_str(), EscapeForText(failure).c_str());
        } else if (h.Method == InstCompress::cmNone) {
          ++FTally.Stored;
          std::printf("STORED  %s: stored, not verifiable\n", shown.c_str());
        } else {
          std::printf("OK      %s\n", shown.c_str());
        }
      });
  for (const auto& finding : findings) Finding(where, finding);
  FindFolderClashes(where, names);
  if (!read || Span.Block != 1) return;
  if (engines == 0) {
    Finding(where, std::string("holds no ") + Setup::EngineEntryName + ": the launcher starts nothing");
    return;
  }
  if (engines > 1) {
    Finding(where, std::string("holds ") + Setup::EngineEntryName + " " + std::to_string(engines) +
                       " times: the launcher writes them one after the other");
  }
  // The launcher reads the engine with no key: a key given here must not
  // make an engine pass that it cannot expand.
  const std::string problem = LauncherEngineProblem(*archive);
  if (!problem.empty()) Finding(where, "the launcher cannot start this engine: " + problem);
}

}  // namespace

int TestCommand(const TTestOptions& Options) {
  TArchiveInput input = OpenArchiveInput(Options.File);
  TTester tester(Options, input);
  if (input.Kind == TInputKind::Unrecognized) {
    tester.Finding(EscapeForText(Options.File), UnrecognizedInputText);
  } else if (input.Kind == TInputKind::Image) {
    tester.Finding(EscapeForText(Options.File), std::string(ImageInputText) + ": the launcher exits 1");
  } else {
    for (const auto& finding : input.LayoutFindings) tester.Finding(EscapeForText(Options.File), finding);
    for (const auto& span : input.Archives(Options.Block)) tester.TestArchive(span);
  }
  const TTally& t = tester.Tally();
  std::printf("%d entries tested: %d OK, %d stored (not verifiable), %d failed; %d findings\n", t.Tested,
              t.Tested - t.Stored - t.Failed, t.Stored, t.Failed, t.Findings);
  if (t.Stored > 0)
    std::printf("Stored entries carry no checksum: create or pack with --no-store codes every entry.\n");
  return t.Failed == 0 && t.Findings == 0 ? 0 : 1;
}

}  // namespace kvr
