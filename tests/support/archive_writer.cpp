/*
 * Builds archives in memory for tests and supplies the byte, file and folder helpers around them.
 * BuildArchive appends the archive header, then for each entry its header, name and stored bytes
 * with nothing between them. The entry data is taken as it is: compressing, scrambling and
 * computing checksums are up to the caller.
 */
#include "support/archive_writer.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testing_support {

using InstCompress::TArchiveHeader;
using InstCompress::TEntryHeader;

namespace {

// Copies the record's memory image, so its layout in memory is the layout in the archive; Record
// must be trivially copyable.
template <typename Record>
void Append(Bytes& out, const Record& record) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(Record));
  std::memcpy(out.data() + at, &record, sizeof(Record));
}

}  // namespace

Bytes BuildArchive(const std::vector<TTestEntry>& entries, const std::string& methodID,
                   std::optional<std::int32_t> totalSize) {
  std::int32_t sum = 0;
  // The default total adds up original sizes, not stored ones. An entry with compressed data
  // therefore has to set OriginalSize, or its stored length is taken for both.
  for (const auto& e : entries) sum += e.OriginalSize.value_or(static_cast<std::int32_t>(e.Data.size()));
  TArchiveHeader header{};
  header.Magic = InstCompress::ArchiveMagic;
  // The method field is exactly three characters: "LH" is padded to "LH " and a longer text is
  // cut.
  for (std::size_t i = 0; i < 3; ++i) header.MethodID[i] = i < methodID.size() ? methodID[i] : ' ';
  header.TotalSize = totalSize.value_or(sum);
  header.ArchiveType = InstCompress::caMulti;
  Bytes out;
  Append(out, header);
  for (const auto& e : entries) {
    TEntryHeader entry{};
    entry.NameLength = static_cast<std::int16_t>(e.Name.size());
    entry.FileDate = 0x5A8E6000u;  // 2025-04-14 12:00:00
    entry.Attributes = 0x20;
    entry.OriginalSize = e.OriginalSize.value_or(static_cast<std::int32_t>(e.Data.size()));
    entry.CompressedSize = static_cast<std::int32_t>(e.Data.size());
    entry.Method = e.Method;
    entry.Checksum = e.Checksum;
    entry.LockFlag = e.LockFlag;
    Append(out, entry);
    out.insert(out.end(), e.Name.begin(), e.Name.end());
    out.insert(out.end(), e.Data.begin(), e.Data.end());
  }
  return out;
}

std::uint32_t ByteSum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  for (auto b : data) sum += b;
  return sum;
}

Bytes Scramble(std::span<const std::uint8_t> data, std::int32_t key) {
  Bytes out(data.begin(), data.end());
  const auto k = static_cast<std::uint32_t>(key);
  // Key 0x04030201 gives the stream 01 02 03 04 01 and so on. Exclusive-or undoes itself, so a
  // second call with the same key restores the data.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= static_cast<std::uint8_t>(k >> (8 * (i % 4)));
  return out;
}

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Stream-buffer iterators take the bytes unformatted; ordinary stream iterators would skip
  // whitespace.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

TTempDir::TTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kvr-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a writable string, and FPath
  // can be set only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
}

TTempDir::~TTempDir() {
  // The overload with an error code does not report a failed removal by throwing, which would end
  // the program from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

}  // namespace testing_support
