// The LZHUF decoder against the plain decoder of lzhuf_plain.cpp, on the
// vectors and on random streams, read in pieces of many sizes, with and
// without cancellations: the same bytes, the same refills at the same points
// of the output, the same source position at the end. Meanwhile the tree
// probe checks that the decoder's views of its tree agree.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/inst_compress.h"
#include "codec/engine.h"
#include "codec/lzhuf.h"
#include "lzhuf_plain.h"
#include "support/archive_reader.h"
#include "support/test_streams.h"

namespace {

using namespace InstCompress;
using testing_support::Bytes;

struct TStream {
  std::string Name;
  Bytes Stored;
  std::int32_t Count;
};

// Checks the tree after every rebuild and at every 61st symbol read byte by
// byte, for as long as it is in scope.
class TTreeProbe : public TLZHUFTreeProbe {
 public:
  TTreeProbe() {
    Every = 61;
    LZHUFTreeProbe = this;
  }
  ~TTreeProbe() { LZHUFTreeProbe = nullptr; }
  TTreeProbe(const TTreeProbe&) = delete;
  TTreeProbe& operator=(const TTreeProbe&) = delete;
};

struct TEngineRun {
  Bytes Output;
  std::vector<std::int64_t> WrittenAtProgress;
  std::int64_t SourceEnd = 0;
  std::int32_t Checksum = 0;
};

TEngineRun RunDecoder(const TStream& s, const testing_support::TPlainInput& input) {
  TCodecSettings component;
  testing_support::TPiecewiseSource source(s.Stored, input.ReadSize);
  rtl::TMemoryStream dest;
  TEngineRun run;
  component.OnShowProgress = [&](std::int32_t& percentage) {
    const auto call = static_cast<int>(run.WrittenAtProgress.size());
    run.WrittenAtProgress.push_back(dest.Size() + CodecOutputPending());
    if (input.Cancels && input.Cancels(call)) percentage = -1;
  };
  RunCodec(component, dest, source, static_cast<std::int32_t>(s.Stored.size()), s.Count, cmLZH, run.Checksum,
           TCodecDirection::Expand, TSourceScrambling::None);
  run.Output = dest.Bytes();
  run.SourceEnd = source.Position();
  return run;
}

void ExpectSameAsPlain(const TStream& s, const testing_support::TPlainInput& input) {
  const testing_support::TPlainRun plain = testing_support::PlainExpandLZHUF(input, s.Count);
  const TEngineRun run = RunDecoder(s, input);
  ASSERT_EQ(run.Output.size(), plain.Output.size());
  const auto differ = std::mismatch(run.Output.begin(), run.Output.end(), plain.Output.begin());
  ASSERT_TRUE(differ.first == run.Output.end()) << "first difference at byte " << (differ.first - run.Output.begin());
  EXPECT_EQ(run.Checksum, static_cast<std::int32_t>(testing_support::ByteSum(plain.Output)));
  EXPECT_EQ(run.WrittenAtProgress, plain.WrittenAtProgress);
  EXPECT_EQ(run.SourceEnd, plain.SourceEnd);
}

// Cancelling rules by name: none, the first call, every third, and calls
// picked at random.
struct TCancelRule {
  const char* Name;
  std::function<bool(int)> Cancels;
};

std::vector<TCancelRule> CancelRules(std::uint32_t seed) {
  return {
      {"none", {}},
      {"first", [](int call) { return call == 0; }},
      {"every third", [](int call) { return call % 3 == 2; }},
      {"random", [seed](int call) { return std::minstd_rand(seed * 7919u + static_cast<unsigned>(call))() % 4 == 0; }}};
}

std::vector<TStream> VectorStreams() {
  std::vector<TStream> streams;
  for (const auto& file : std::filesystem::directory_iterator(std::filesystem::path(KVR_TEST_DATA) / "lh1")) {
    if (file.path().extension() != ".spis") continue;
    testing_support::TFirstEntry entry = testing_support::ReadFirstEntry(file.path());
    if (entry.Header.Method != cmLZH) continue;
    streams.push_back({file.path().filename().string(), std::move(entry.Data), entry.Header.OriginalSize});
  }
  return streams;
}

TEST(LZHUFOracle, VectorsDecodeAsThePlainDecoderDoes) {
  TTreeProbe probe;
  const std::vector<TStream> streams = VectorStreams();
  ASSERT_GE(streams.size(), 10u);
  for (const TStream& s : streams) {
    // Reads of one byte make every symbol an exact one, and a probe point.
    std::vector<std::int32_t> readSizes = {100, 4099, CodecBufferSize};
    if (s.Count <= 8193) readSizes.push_back(1);
    for (const std::int32_t readSize : readSizes) {
      for (const TCancelRule& rule : CancelRules(static_cast<std::uint32_t>(readSize))) {
        if (readSize != CodecBufferSize && rule.Name != std::string("random")) continue;
        SCOPED_TRACE(s.Name + ", reads of " + std::to_string(readSize) + ", cancelling " + rule.Name);
        ExpectSameAsPlain(s, {s.Stored, readSize, rule.Cancels});
        ASSERT_EQ(probe.Fault, "");
      }
    }
  }
  EXPECT_GT(probe.Checks, 0);
}

// Random bytes decode to random symbols; bytes with few or many 1 bits make
// some symbols far more frequent, which moves nodes often. Counts beyond the
// stored bytes decode zero bits; long streams rebuild the tree.
TEST(LZHUFOracle, RandomStreamsDecodeAsThePlainDecoderDoes) {
  TTreeProbe probe;
  std::mt19937 random(20261215);
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    const auto stored = std::uniform_int_distribution<std::size_t>(0, 60000)(random);
    const int density = std::uniform_int_distribution<int>(0, 2)(random);
    Bytes bytes(stored);
    for (auto& b : bytes) {
      const auto x = static_cast<std::uint8_t>(random()), y = static_cast<std::uint8_t>(random());
      b = density == 0 ? x & y : density == 1 ? x : x | y;
    }
    const auto count = std::uniform_int_distribution<std::int32_t>(1, 400000)(random);
    const std::int32_t readSizes[] = {
        1, 2, 3, 64, 777, 8192, std::uniform_int_distribution<std::int32_t>(1, 9000)(random)};
    const std::int32_t readSize = readSizes[random() % std::size(readSizes)];
    // Reads shorter than a symbol's bits make every symbol a probe point.
    const TStream s{"random " + std::to_string(seed), bytes, readSize < 16 ? count / 32 + 1 : count};
    for (const TCancelRule& rule : CancelRules(seed)) {
      SCOPED_TRACE(s.Name + ", " + std::to_string(stored) + " bytes for " + std::to_string(s.Count) + ", reads of " +
                   std::to_string(readSize) + ", cancelling " + rule.Name);
      ExpectSameAsPlain(s, {s.Stored, readSize, rule.Cancels});
      ASSERT_EQ(probe.Fault, "");
    }
  }
  EXPECT_GT(probe.Checks, 0);
}

}  // namespace
