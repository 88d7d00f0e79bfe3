#include "tools/kvr/entry_walk.h"

#include <cstdio>

namespace kvr {

TWalkResult WalkEntries(InstCompress::TKavraInstCompress& Component, rtl::TStream& Archive,
                        const std::function<void(const TVisitedEntry&)>& Visit) {
  TWalkResult result{};
  Component.ReadArchiveHeader(Archive, result.Header, result.MethodID);
  std::uint32_t runningSum = 0;
  TVisitedEntry entry{};
  entry.MethodID = result.MethodID;
  for (;;) {
    result.End = Archive.Position();
    if (!Component.ReadEntryHeader(Archive, entry.Header, entry.Name)) break;
    if (static_cast<std::int32_t>(runningSum) >= result.Header.TotalSize || entry.Header.CompressedSize < 0) break;
    entry.DataStart = Archive.Position();
    Visit(entry);
    ++result.Entries;
    Archive.SetPosition(entry.DataStart + entry.Header.CompressedSize);
    runningSum += static_cast<std::uint32_t>(static_cast<std::int32_t>(entry.Header.OriginalSize));
  }
  return result;
}

std::string MethodName(std::uint8_t Method) {
  if (Method < InstCompress::CompressIDTable.size()) return InstCompress::CompressIDTable[Method];
  return "#" + std::to_string(Method);
}

std::string FormatDosDateTime(std::uint32_t FileDate) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", (FileDate >> 25) + 1980, (FileDate >> 21) & 15,
                (FileDate >> 16) & 31, (FileDate >> 11) & 31, (FileDate >> 5) & 63, (FileDate & 31) * 2);
  return text;
}

}  // namespace kvr
