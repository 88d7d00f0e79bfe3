// The reader's walk over an archive, for the commands that look at every
// entry, and how entry fields are shown.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "archive/inst_compress.h"

namespace kvr {

struct TArchiveWalk {
  InstCompress::TArchiveHeader Header{};
  std::string MethodID;
  InstCompress::TWalkResult Walk;
  std::int64_t OriginalTotal = 0;  // OriginalSize of the visited entries, added up without wrapping
};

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

// The method's identifier, or "#N" for a code outside the table.
std::string MethodName(std::uint8_t Method);
// "YYYY-MM-DD hh:mm:ss" from a packed DOS date and time, or ISO 8601's
// "YYYY-MM-DDThh:mm:ss" (no time zone: the format stores local time).
std::string FormatDosDateTime(std::uint32_t FileDate, bool Iso = false);
// The packed DOS date and time as local time, or nothing when a field is out
// of its range (month 0, hour 24, ...).
std::optional<std::time_t> DosDateTimeToTime(std::uint32_t FileDate);

}  // namespace kvr
