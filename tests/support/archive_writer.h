// Helpers for tests: an archive writer (the product has none), byte sums, the
// key stream, files and temporary folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/records.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

struct TTestEntry {
  TTestEntry(std::string name, Bytes data, std::uint8_t method = InstCompress::cmNone)
      : Name(std::move(name)), Data(std::move(data)), Method(method) {}

  std::string Name;
  Bytes Data;  // stored bytes, as they go into the archive
  std::uint8_t Method;
  std::optional<std::int32_t> OriginalSize;  // default: Data.size()
  std::int32_t Checksum = 0;
  std::int32_t LockFlag = 0;
};

// An archive with the given entries; TotalSize defaults to the sum of their sizes.
Bytes BuildArchive(const std::vector<TTestEntry>& entries, const std::string& methodID = "LH5",
                   std::optional<std::int32_t> totalSize = std::nullopt);

std::uint32_t ByteSum(std::span<const std::uint8_t> data);
// data combined by exclusive-or with the key stream of key (least significant byte first).
Bytes Scramble(std::span<const std::uint8_t> data, std::int32_t key);
Bytes BytesOf(std::string_view text);

Bytes ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, std::span<const std::uint8_t> data);

// A fresh folder below the system's temporary folder, removed with its content.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }
  std::filesystem::path operator/(const std::string& name) const { return FPath / name; }

 private:
  std::filesystem::path FPath;
};

}  // namespace testing_support
