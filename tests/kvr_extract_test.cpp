// kvr's extraction over a stream: however many entries it writes, it reads
// the archive once, front to back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/archive_writer.h"
#include "support/recording_stream.h"
#include "tools/kvr/archive_input.h"
#include "tools/kvr/commands.h"

namespace {

using namespace testing_support;

// The bytes delivered by the reads in a TRecordingStream log ("r<asked>:<delivered>").
std::int64_t BytesRead(const std::vector<std::string>& Log) {
  std::int64_t total = 0;
  for (const auto& entry : Log) {
    if (entry[0] == 'r') total += std::stoll(entry.substr(entry.find(':') + 1));
  }
  return total;
}

// 400 entries of 5,000 bytes in 8 folders: the archive is larger than the
// window's read-ahead, so a walk per entry would read it hundreds of times.
TEST(KvrExtractPass, ReadsTheArchiveOnceForAllTheEntriesItWrites) {
  std::vector<TTestEntry> entries;
  for (int i = 0; i < 400; ++i) {
    entries.emplace_back("folder" + std::to_string(i % 8) + "\\file" + std::to_string(i) + ".txt",
                         Bytes(5000, static_cast<std::uint8_t>('a' + i % 26)));
  }
  const Bytes archive = BuildArchive(entries, "NON");
  std::vector<std::string> log;
  TRecordingStream stream(archive, log);
  kvr::TStreamWindow window(stream, 0, static_cast<std::int64_t>(archive.size()));
  TTempDir dir;
  kvr::TExtractOptions options;
  options.Directory = dir.Path().string();

  EXPECT_EQ(kvr::ExtractArchive(options, window, "many.spis"), 0);

  EXPECT_EQ(BytesRead(log), static_cast<std::int64_t>(archive.size()));
  EXPECT_EQ(ReadFileBytes(dir / "folder3" / "file395.txt"), Bytes(5000, static_cast<std::uint8_t>('a' + 395 % 26)));
  EXPECT_EQ(ReadFileBytes(dir / "folder0" / "file0.txt"), Bytes(5000, static_cast<std::uint8_t>('a')));
}

}  // namespace
