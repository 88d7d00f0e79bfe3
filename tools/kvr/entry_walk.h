// The archive walk as the reader does it, for the commands that look at every
// entry rather than expand one name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive/inst_compress.h"

namespace kvr {

struct TVisitedEntry {
  InstCompress::TEntryHeader Header;
  std::string Name;
  std::int64_t DataStart;  // position of the entry's first data byte
  std::string MethodID;    // the archive header's method identifier
};

struct TWalkResult {
  InstCompress::TArchiveHeader Header;
  std::string MethodID;
  int Entries = 0;
  std::int64_t End = 0;  // where the header that ended the walk starts
};

// Reads the archive header (raising what the reader raises), then visits every
// entry the reader would visit, in order; the stream is positioned at each
// entry's data when visit runs and moved past the data afterwards.
TWalkResult WalkEntries(InstCompress::TKavraInstCompress& Component, rtl::TStream& Archive,
                        const std::function<void(const TVisitedEntry&)>& Visit);

std::string MethodName(std::uint8_t Method);
// "YYYY-MM-DD hh:mm:ss" from a packed DOS date and time.
std::string FormatDosDateTime(std::uint32_t FileDate);

}  // namespace kvr
