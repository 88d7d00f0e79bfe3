// The reader's walk over an archive, for the commands that look at every
// entry, what they find wrong on the way, and how entry fields are shown.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "archive/inst_compress.h"
#include "rtl/exceptions.h"

namespace kvr {

struct TArchiveWalk {
  InstCompress::TArchiveHeader Header{};
  std::string MethodID;
  InstCompress::TWalkResult Walk;
  std::int64_t OriginalTotal = 0;  // OriginalSize of the visited entries, added up without wrapping
};

// What is wrong with an archive or a launcher file, one line each. The
// commands that read archives report the same findings; any one makes their
// exit status 1.
using TFindings = std::vector<std::string>;

inline constexpr auto ArchiveHeaderSize = static_cast<std::int64_t>(sizeof(InstCompress::TArchiveHeader));

// Reads the archive header into Result (raising what the reader raises), then
// visits every entry the reader would visit: Visit(Header, Name, DataStart).
template <typename TVisit>
void WalkArchive(InstCompress::TKavraInstCompress& Component, rtl::TStream& Archive, TArchiveWalk& Result,
                 TVisit&& Visit) {
  TArchiveWalk& result = Result;
  Component.ReadArchiveHeader(Archive, result.Header, result.MethodID);
  result.Walk = Component.WalkEntries(
      Archive, result.Header.TotalSize,
      [&](const InstCompress::TEntryHeader& Entry, const std::string& Name, std::int64_t DataStart) {
        result.OriginalTotal += Entry.OriginalSize;
        Visit(Entry, Name, DataStart);
      });
}

// Why an entry cannot be expanded to what its header says, as far as the
// header and the archive's size tell before any decoding: a negative size,
// data beyond the end, a stored entry whose two sizes differ, a method the
// launcher has no decoder for. Empty when none of those holds.
std::string EntryProblem(const InstCompress::TEntryHeader& Entry, std::int64_t DataStart, std::int64_t ArchiveSize);

// Whether the walk ended where a sound archive's does: exactly at the end of
// the archive (Size bytes), on whole entries whose sizes add up to TotalSize.
void AddWalkEndFindings(const TArchiveWalk& Walk, std::int64_t Size, TFindings& Findings);

// The walk of WalkArchive over an archive of Size bytes with the findings of
// its layout: an archive shorter than its header, a header the reader
// refuses, and those of AddWalkEndFindings. Visit(Header, Name, DataStart,
// Problem) gets EntryProblem's answer and decides what to do with it. False
// when no entry could be read (the header was cut short or refused).
template <typename TVisit>
bool WalkAndCheck(InstCompress::TKavraInstCompress& Component, rtl::TStream& Archive, std::int64_t Size,
                  TArchiveWalk& Result, TFindings& Findings, TVisit&& Visit) {
  if (Size < ArchiveHeaderSize) {
    Findings.push_back("shorter than an archive header (" + std::to_string(Size) + " bytes): no archive");
    return false;
  }
  try {
    WalkArchive(Component, Archive, Result,
                [&](const InstCompress::TEntryHeader& Entry, const std::string& Name, std::int64_t DataStart) {
                  Visit(Entry, Name, DataStart, EntryProblem(Entry, DataStart, Size));
                });
  } catch (const rtl::Exception& e) {
    Findings.push_back(std::string(e.ClassName()) + ": " + e.Message());
    return false;
  }
  AddWalkEndFindings(Result, Size, Findings);
  return true;
}

// What an entry that fails to expand with Key says: the exception's class
// and message, or "wrong key or damaged data" beside the class when a
// locked entry does not check out with the key given: the format cannot
// tell the two apart.
std::string ExpandFailure(const rtl::Exception& Error, std::int32_t Key);

// Why the launcher could not start the engine of Archive, a first payload
// block as the launcher stages it: it extracts every Installer\KavraInstall.exe
// entry with no key, whatever key the archive was made with. Empty when that
// gives an engine.
std::string LauncherEngineProblem(rtl::TStream& Archive);

// "kvr: LABEL: FINDING" on standard error for each, after what standard
// output holds so far; 1 when there is any, else 0.
int ReportFindings(const std::string& Label, const TFindings& Findings);

// The method's identifier, or "#N" for a code outside the table.
std::string MethodName(std::uint8_t Method);
// "YYYY-MM-DD hh:mm:ss" from a packed DOS date and time, or ISO 8601's
// "YYYY-MM-DDThh:mm:ss" (no time zone: the format stores local time).
std::string FormatDosDateTime(std::uint32_t FileDate, bool Iso = false);
// The packed DOS date and time as local time, or nothing when a field is out
// of its range (month 0, hour 24, ...).
std::optional<std::time_t> DosDateTimeToTime(std::uint32_t FileDate);

}  // namespace kvr
