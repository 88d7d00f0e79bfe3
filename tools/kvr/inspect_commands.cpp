// "list" and "info": what an archive or launcher file holds, without expanding.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/kvr/archive_input.h"
#include "tools/kvr/commands.h"
#include "tools/kvr/entry_walk.h"
#include "tools/kvr/files.h"

namespace kvr {
namespace {

using InstCompress::TEntryHeader;
using InstCompress::TKavraInstCompress;

const char* KindName(TInputKind kind) {
  switch (kind) {
    case TInputKind::Archive: return "archive";
    case TInputKind::Launcher: return "launcher file";
    case TInputKind::Image: return ImageInputText;
    // Leaves the switch for the text after it. With no default label, compilers can warn when a
    // new kind is not handled.
    case TInputKind::Unrecognized: break;
  }
  return UnrecognizedInputText;
}

// An entry is its header, its name, then its data, so the header is found by going back from the
// data. DataStart counts from the start of the archive, the result from the start of the file:
// with Span.Offset 1000, DataStart 200 and a name of 12 bytes it is 1188 less the size of
// TEntryHeader.
std::int64_t EntryHeaderOffset(const TArchiveSpan& Span, const TEntryHeader& Entry, std::int64_t DataStart) {
  return Span.Offset + DataStart - static_cast<std::int64_t>(sizeof(TEntryHeader)) - Entry.NameLength;
}

// WalkAndCheck over the archive of Span, without expanding:
// Visit(Header, Name, DataStart) for each entry, whose problem then goes to
// Findings as a finding that names the entry (its name read with Decoder).
template <typename TVisit>
bool InspectArchive(const TArchiveInput& Input, const TArchiveSpan& Span, const TNameDecoder& Decoder,
                    TArchiveWalk& Walk, TFindings& Findings, TVisit&& Visit) {
  TKavraInstCompress component(nullptr);
  const auto archive = Input.Open(Span);
  return WalkAndCheck(
      component, *archive, Span.Size, Walk, Findings,
      [&](const TEntryHeader& h, const std::string& name, std::int64_t dataStart, const std::string& problem) {
        // Visit runs before the problem is recorded and cannot suppress it: an entry that a
        // caller's filter skips is still checked, and its problem is still reported.
        Visit(h, name, dataStart);
        if (!problem.empty()) Findings.push_back(ShownName(Decoder, name) + ": " + problem);
      });
}

int ListAsText(const TArchiveInput& Input, const TNameDecoder& Decoder, const TArchiveSpan& Span,
               TEntryFilter& Filter) {
  // Block 0 stands for an archive that is not a payload block, which needs no heading.
  if (Span.Block != 0) {
    std::printf("payload block %d: archive at offset %lld, %lld bytes\n", Span.Block,
                static_cast<long long>(Span.Offset), static_cast<long long>(Span.Size));
  }
  std::printf("%-5s %12s %12s %5s  %-8s  %-19s  %s\n", "Meth", "Original", "Compressed", "Lock", "Checksum", "Date",
              "Name");
  TArchiveWalk walk;
  TFindings findings;
  const bool read = InspectArchive(
      Input, Span, Decoder, walk, findings, [&](const TEntryHeader& h, const std::string& name, std::int64_t) {
        // Patterns are matched against the name as UTF-8, while the row prints the form ShownName
        // gives.
        if (!Filter.Takes(Decoder.ToUtf8(name))) return;
        std::printf("%-5s %12d %12d %5d  %08X  %s  %s\n", MethodName(h.Method).c_str(),
                    static_cast<int>(h.OriginalSize), static_cast<int>(h.CompressedSize), static_cast<int>(h.LockFlag),
                    static_cast<unsigned>(static_cast<std::int32_t>(h.Checksum)), FormatDosDateTime(h.FileDate).c_str(),
                    ShownName(Decoder, name).c_str());
      });
  // The totals come from the walk, so they are printed only when it succeeded; rows already
  // printed stay. Entries is the walk's own count, not the number of rows, so a filter does not
  // lower it.
  if (read) {
    std::printf("%d entries; archive method %s, total size %d, lock flag %d\n", static_cast<int>(walk.Walk.Entries),
                EscapeForText(Decoder.ToUtf8(walk.MethodID)).c_str(), static_cast<int>(walk.Header.TotalSize),
                static_cast<int>(walk.Header.LockFlag));
  }
  return ReportFindings(EscapeForText(ArchiveLabel(Input, Span)), findings);
}

void ListAsJson(const TArchiveInput& Input, const TNameDecoder& Decoder, const TArchiveSpan& Span, TEntryFilter& Filter,
                nlohmann::ordered_json& Entries, TFindings& Findings) {
  TArchiveWalk walk;
  // Entries are appended as they are visited, so those seen before a walk breaks off stay in the
  // array. The findings go back to the caller, which must not report them until the JSON is out.
  InspectArchive(Input, Span, Decoder, walk, Findings,
                 [&](const TEntryHeader& h, const std::string& name, std::int64_t dataStart) {
                   if (!Filter.Takes(Decoder.ToUtf8(name))) return;
                   // The ordered type keeps the keys in the order they are assigned here.
                   nlohmann::ordered_json entry;
                   entry["block"] = Span.Block;
                   // The JSON library throws on dumping a string that is not valid UTF-8, so the
                   // raw name must not be stored.
                   entry["name"] = Decoder.ToUtf8(name);
                   entry["method"] = MethodName(h.Method);
                   entry["method_code"] = h.Method;
                   entry["original_size"] = static_cast<std::int32_t>(h.OriginalSize);
                   entry["compressed_size"] = static_cast<std::int32_t>(h.CompressedSize);
                   entry["lock_flag"] = static_cast<std::int32_t>(h.LockFlag);
                   // Goes through the signed type and then the unsigned one, so that the number is
                   // never negative: a checksum of -1 is written as 4294967295, which the text
                   // listing shows as FFFFFFFF.
                   entry["checksum"] = static_cast<std::uint32_t>(static_cast<std::int32_t>(h.Checksum));
                   entry["date"] = FormatDosDateTime(h.FileDate, true);
                   entry["attributes"] = static_cast<std::uint16_t>(h.Attributes);
                   entry["offset"] = EntryHeaderOffset(Span, h, dataStart);
                   // Both offsets count from the start of the file, not of the archive.
                   entry["data_offset"] = Span.Offset + dataStart;
                   Entries.push_back(std::move(entry));
                 });
}

void PrintLauncherLayout(const TArchiveInput& Input) {
  std::printf("launcher image: payload offset %d\n", static_cast<int>(Input.PayloadOffset));
  // What lies between PayloadEnd and the end of the file is taken as the certificate table: a file
  // of 5000 bytes with PayloadEnd 4200 shows offset 4200 and 800 bytes. When the two are equal, no
  // such line is printed.
  if (Input.PayloadEnd < Input.FileSize) {
    std::printf("signed: certificate table at offset %lld, %lld bytes\n", static_cast<long long>(Input.PayloadEnd),
                static_cast<long long>(Input.FileSize - Input.PayloadEnd));
  }
  int number = 0;
  for (const auto& block : Input.Blocks) {
    // The size is the block's own field, printed as it stands without comparing it with the file.
    // Numbering starts at 1.
    std::printf("payload block %d at offset %lld: %u bytes declared\n", ++number, static_cast<long long>(block.Offset),
                block.SizeField);
  }
}

// Where the entry lies in the file, for info's PATTERNs.
std::string EntryPlace(const char* Indent, const std::string& Shown, const TArchiveSpan& Span,
                       const TEntryHeader& Entry, std::int64_t DataStart) {
  // Only the numbers and the method name go through the fixed buffer. The entry's name is joined
  // as a string below, so its length cannot cut off the offsets.
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, ": header at offset %lld, data at offset %lld, %d bytes (%s)\n",
                static_cast<long long>(EntryHeaderOffset(Span, Entry, DataStart)),
                static_cast<long long>(Span.Offset + DataStart), static_cast<int>(Entry.CompressedSize),
                MethodName(Entry.Method).c_str());
  return std::string(Indent) + "entry " + Shown + numbers;
}

void PrintWalk(const char* Indent, const TNameDecoder& Decoder, const TArchiveWalk& Walk, std::int64_t DataBytes,
               std::int64_t Size) {
  std::printf("%sheader: method %s, total size %d, archive type %d, lock flag %d\n", Indent,
              EscapeForText(Decoder.ToUtf8(Walk.MethodID)).c_str(), static_cast<int>(Walk.Header.TotalSize),
              static_cast<int>(Walk.Header.ArchiveType), static_cast<int>(Walk.Header.LockFlag));
  std::printf("%sentries: %d, %lld data bytes; the walk ends at offset %lld", Indent,
              static_cast<int>(Walk.Walk.Entries), static_cast<long long>(DataBytes),
              static_cast<long long>(Walk.Walk.End));
  // End is subtracted from the archive's size, so it counts from the start of the archive, unlike
  // the offsets of EntryPlace, which count from the start of the file. With Size 1000 and End 940,
  // 60 bytes are reported as not read.
  const std::int64_t trailing = Size - Walk.Walk.End;
  if (trailing > 0) std::printf(", %lld bytes after it are not read", static_cast<long long>(trailing));
  std::putchar('\n');
}

// The archive's header and walk; with Filter, then where each entry it takes
// lies.
int PrintArchiveInfo(const TArchiveInput& Input, const TNameDecoder& Decoder, const TArchiveSpan& Span,
                     TEntryFilter* Filter) {
  std::printf("%sarchive at offset %lld, %lld bytes\n", Span.Block ? "  " : "", static_cast<long long>(Span.Offset),
              static_cast<long long>(Span.Size));
  const char* indent = Span.Block ? "  " : "";
  std::int64_t dataBytes = 0;
  // The places are collected during the walk and printed after it, because the summary that comes
  // before them needs the finished totals.
  std::string places;
  TArchiveWalk walk;
  TFindings findings;
  const bool read = InspectArchive(Input, Span, Decoder, walk, findings,
                                   [&](const TEntryHeader& h, const std::string& name, std::int64_t start) {
                                     // Summed before the filter is asked, so the total covers
                                     // every visited entry whatever the patterns.
                                     dataBytes += h.CompressedSize;
                                     if (Filter && Filter->Takes(Decoder.ToUtf8(name))) {
                                       places += EntryPlace(indent, ShownName(Decoder, name), Span, h, start);
                                     }
                                   });
  if (read) PrintWalk(indent, Decoder, walk, dataBytes, Span.Size);
  // Printed even when the walk failed, so the entries found up to that point are still located.
  std::fputs(places.c_str(), stdout);
  return ReportFindings(EscapeForText(ArchiveLabel(Input, Span)), findings);
}

}  // namespace

// Each archive is listed as far as it can be read; its findings follow on
// standard error, then those of the launcher file's layout.
int ListCommand(const TListOptions& Options) {
  const TNameDecoder decoder(Options.CodePage);
  TArchiveInput input = OpenArchiveInput(Options.File);
  RefuseUnrecognized(input);
  // One filter serves all the archives of the file, and is asked for unused patterns only after
  // the last one: a pattern may match in the second block and not in the first.
  TEntryFilter filter(Options.Patterns);
  int status = 0;
  if (!Options.Json) {
    // The statuses are joined with |=, which does not short-circuit, so a problem in one archive
    // does not keep the next from being listed.
    for (const auto& span : input.Archives(Options.Block)) status |= ListAsText(input, decoder, span, filter);
    status |= filter.ReportUnused(EscapeForText(Options.File));
    return status | ReportFindings(EscapeForText(Options.File), input.LayoutFindings);
  }
  auto entries = nlohmann::ordered_json::array();
  const std::vector<TArchiveSpan> spans = input.Archives(Options.Block);
  // One list for each archive, in the order of spans, so that the reports after the JSON can still
  // name the archive they belong to.
  std::vector<TFindings> findings(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) ListAsJson(input, decoder, spans[i], filter, entries, findings[i]);
  // The whole array goes out as one document, with the entries of all the archives in it. Nothing
  // else in this branch is printed to standard output before it.
  std::puts(entries.dump(2).c_str());
  status |= filter.ReportUnused(EscapeForText(Options.File));
  for (std::size_t i = 0; i < spans.size(); ++i) {
    status |= ReportFindings(EscapeForText(ArchiveLabel(input, spans[i])), findings[i]);
  }
  return status | ReportFindings(EscapeForText(Options.File), input.LayoutFindings);
}

int InfoCommand(const TInfoOptions& Options) {
  const TNameDecoder decoder;
  TArchiveInput input = OpenArchiveInput(Options.File);
  std::printf("%s: %s, %lld bytes\n", EscapeForText(Options.File).c_str(), KindName(input.Kind),
              static_cast<long long>(input.FileSize));
  // Nothing to describe, nothing the launcher could start.
  if (input.Kind == TInputKind::Unrecognized || input.Kind == TInputKind::Image) return 1;
  if (input.Kind == TInputKind::Launcher) PrintLauncherLayout(input);
  TEntryFilter filter(Options.Patterns);
  // Without patterns the null pointer keeps PrintArchiveInfo from printing any entry places; only
  // the header and the totals appear.
  TEntryFilter* places = Options.Patterns.empty() ? nullptr : &filter;
  int status = 0;
  // Options.Block narrows the archives described here, while PrintLauncherLayout above has listed
  // all the blocks.
  for (const auto& span : input.Archives(Options.Block)) {
    if (span.Block != 0) std::printf("payload block %d:\n", span.Block);
    status |= PrintArchiveInfo(input, decoder, span, places);
  }
  status |= filter.ReportUnused(EscapeForText(Options.File));
  // The layout findings come last and count towards the exit status even when every archive was
  // read without a problem.
  return status | ReportFindings(EscapeForText(Options.File), input.LayoutFindings);
}

}  // namespace kvr
