/*
 * Takes the first entry out of raw archive bytes by adding up lengths: the two fixed-size records,
 * then the name, then the stored data. Sizes are checked before the header and the name are
 * copied, while data that is cut short is accepted. The path overload loads the file and goes the
 * same way.
 */
#include "support/archive_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testing_support {

using InstCompress::TArchiveHeader;
using InstCompress::TEntryHeader;

TFirstEntry ReadFirstEntry(const Bytes& archive) {
  TFirstEntry entry;
  constexpr std::size_t headerEnd = sizeof(TArchiveHeader) + sizeof(TEntryHeader);
  if (archive.size() < headerEnd) throw std::runtime_error("archive too short for an entry header");
  std::memcpy(&entry.Header, archive.data() + sizeof(TArchiveHeader), sizeof(TEntryHeader));
  // Read as unsigned, a length field of -1 means 65535 and is caught by the size check below.
  const std::size_t nameLength = static_cast<std::uint16_t>(entry.Header.NameLength);
  if (archive.size() < headerEnd + nameLength) throw std::runtime_error("archive too short for the entry name");
  entry.Name.assign(archive.begin() + headerEnd, archive.begin() + static_cast<std::ptrdiff_t>(headerEnd + nameLength));
  entry.DataStart = headerEnd + nameLength;
  // A negative size counts as no data, and the end is held within the archive.
  const std::size_t stored = std::max<std::int32_t>(entry.Header.CompressedSize, 0);
  const std::size_t end = std::min(archive.size(), entry.DataStart + stored);
  entry.Data.assign(archive.begin() + static_cast<std::ptrdiff_t>(entry.DataStart),
                    archive.begin() + static_cast<std::ptrdiff_t>(end));
  return entry;
}

TFirstEntry ReadFirstEntry(const std::filesystem::path& archiveFile) {
  return ReadFirstEntry(ReadFileBytes(archiveFile));
}

}  // namespace testing_support
