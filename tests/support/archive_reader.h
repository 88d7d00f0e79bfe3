// Reading the first entry of an archive in a test, without the component
// under test: the records are taken as they lie in the bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "archive/records.h"
#include "support/archive_writer.h"

namespace testing_support {

struct TFirstEntry {
  TFirstEntry() = default;

  std::string Name;
  InstCompress::TEntryHeader Header{};
  std::size_t DataStart = 0;  // offset of the entry's stored bytes in the archive
  Bytes Data;                 // the stored bytes, as far as the archive holds them
};

// The first entry of archive; raises std::runtime_error when the archive is
// too short to hold its header and name.
TFirstEntry ReadFirstEntry(const Bytes& archive);
TFirstEntry ReadFirstEntry(const std::filesystem::path& archiveFile);

}  // namespace testing_support
