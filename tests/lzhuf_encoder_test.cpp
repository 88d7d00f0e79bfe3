// The LZHUF encoder's streams read by an independent -lh1- decoder (lhasa),
// wrapped in an LHA archive at test time.
#include <gtest/gtest.h>

#include <random>

#include "codec/encode/encoders.h"
#include "codec/engine.h"
#include "support/archive_writer.h"
#include "support/lzh_writer.h"

namespace {

using namespace InstCompress;
using namespace testing_support;

// Registers the encoders itself, so callers need no setup. The checksum is dropped, since the
// tests judge the stream by what lhasa unpacks from it.
Bytes CompressLZHUFBytes(const Bytes& input, std::int32_t level) {
  RegisterCodecEncoders();
  TCodecSettings c;
  c.CompressLevel = level;
  c.CompressMargin = -1000000;
  rtl::TMemoryStream source(input), dest;
  std::int32_t checksum = 0;
  RunCodec(c, dest, source, static_cast<std::int32_t>(input.size()), 0, cmLZH, checksum, TCodecDirection::Compress,
           TSourceScrambling::None);
  return dest.Bytes();
}

// The fixed seed and plain modulo give the same text on every run and platform, which a standard
// distribution would not promise. The loop may overshoot, so the final resize can cut the last
// word short.
Bytes Words(std::size_t size) {
  const char* words[] = {"the ",  "installer ", "archive ", "of ",  "a ",        "payload ", "entry\n",   "key ",
                         "ring ", "LZHUF ",     "tree ",    "and ", "spaces   ", "0x1A ",    "checksum, "};
  std::mt19937 rng(7);
  Bytes text;
  while (text.size() < size) {
    const std::string_view w = words[rng() % std::size(words)];
    text.insert(text.end(), w.begin(), w.end());
  }
  text.resize(size);
  return text;
}

Bytes RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes data(size);
  // Takes the top 8 of the generator's 32 bits.
  for (auto& b : data) b = static_cast<std::uint8_t>(rng() >> 24);
  return data;
}

TEST(LZHUFEncoder, LhasaReadsItsStreams) {
  // A machine without the tool reports a skip, not a failure.
  if (!std::filesystem::exists("/usr/bin/lhasa")) GTEST_SKIP() << "needs lhasa (Debian package lhasa)";
  const Bytes block = RandomBytes(4096, 1);
  // Byte i returns at i + 4096, and random data offers hardly any nearer match.
  Bytes farMatches = block;  // every match is exactly one ring back
  farMatches.insert(farMatches.end(), block.begin(), block.end());
  const struct {
    const char* name;
    Bytes data;
  } inputs[] = {
      {"empty", {}},
      {"one byte", {' '}},
      {"spaces", Bytes(5000, ' ')},  // never matched against the ring's initial spaces
      {"text", Words(300000)},       // the tree is rebuilt many times
      {"random", RandomBytes(40000, 2)},
      {"one ring back", farMatches},
  };
  TTempDir dir;
  for (const std::int32_t level : {1, 4, 9}) {  // greedy, lazy, priced
    for (const auto& in : inputs) {
      SCOPED_TRACE(testing::Message() << in.name << " at level " << level);
      // The same path is rewritten for each level and input, so each archive must be read before
      // the next is written.
      const auto path = dir / "test.lzh";
      WriteFileBytes(path, LzhArchive("-lh1-", CompressLZHUFBytes(in.data, level), in.data));
      // p prints the unpacked data to standard output, and q keeps lhasa's own messages out of it,
      // which would spoil the comparison.
      const TToolResult printed = PrintWithTool("lhasa pq", path);
      EXPECT_EQ(printed.Failure, "");
      // Reports only that the bytes differ; the trace above names the input and level.
      EXPECT_TRUE(printed.Output == in.data);
    }
  }
}

}  // namespace
