// The LZHUF decoder against streams of the 1988 LZHUF program and of jlha's
// -lh1- encoder, and its behaviour at the edges: the byte count, input that
// runs out or is cancelled, and failures part way.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "archive/inst_compress.h"
#include "codec/engine.h"
#include "rtl/exceptions.h"
#include "rtl/streams.h"
#include "support/archive_reader.h"
#include "support/archive_writer.h"
#include "support/memory_counter.h"
#include "support/recording_stream.h"
#include "support/sha256.h"
#include "support/test_streams.h"

namespace {

using namespace InstCompress;
using testing_support::Bytes;
using testing_support::Sha256Hex;
using testing_support::TMemoryCounter;

std::string VectorPath(const std::string& name) { return std::string(KVR_TEST_DATA) + "/" + name; }

// The data and the expanded size of the one entry of a vector archive.
struct TStoredEntry {
  Bytes Data;
  std::int32_t OriginalSize;
};

TStoredEntry LoadEntry(const std::string& name) {
  testing_support::TFirstEntry entry = testing_support::ReadFirstEntry(VectorPath(name));
  return {std::move(entry.Data), entry.Header.OriginalSize};
}

struct TRun {
  Bytes Output;
  std::int32_t Checksum = 0;
  int ProgressCalls = 0;
};

// Expands data as an LZH entry of count bytes. The handler sees every
// progress event and may cancel.
TRun Expand(const Bytes& data, std::int32_t count, std::function<void(std::int32_t&)> handler = {}) {
  TCodecSettings component;
  TRun run;
  if (handler)
    component.OnShowProgress = [&](std::int32_t& percentage) {
      ++run.ProgressCalls;
      handler(percentage);
    };
  rtl::TMemoryStream source(data);
  rtl::TMemoryStream dest;
  RunCodec(component, dest, source, static_cast<std::int32_t>(data.size()), count, cmLZH, run.Checksum,
           TCodecDirection::Expand, TSourceScrambling::None);
  run.Output = dest.Bytes();
  return run;
}

// The engine's two buffers come first; the decoder adds its ring and the
// block of the tree's tables.
constexpr int EngineBlocks = 2;
constexpr int DecoderBlocks = 2;

struct TVector {
  const char* Archive;
  const char* Entry;
  std::int32_t Size;
  const char* Sha256;
};

// Streams of the published LZHUF program and -lh1- streams of jlha's library,
// with the digests of the files they were made from. text1m rebuilds the tree
// many times; text8192/8193 and text65536/65537 end at and just past the
// output buffer; periods and binary (made by data/make_fixtures.py) have
// matches at every short distance and binary data over many turns of the ring.
const TVector Vectors[] = {
    {"lh1/lzhuf_empty.spis", "corpus\\empty.bin", 0,
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"lh1/lzhuf_one.spis", "corpus\\one.bin", 1, "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd"},
    {"lh1/lzhuf_three.spis", "corpus\\three.bin", 3,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"lh1/lzhuf_rep100.spis", "corpus\\rep100.bin", 100,
     "d82c6aa133a0fc25b087f46ad7ed2a3042772e612e015571e61753ff55ba6da8"},
    {"lh1/lzhuf_text8192.spis", "corpus\\text8192.bin", 8192,
     "f7bdce989979c0aeaf099cc40123a23b01808ab2bff245ff621c4cf6db8d608e"},
    {"lh1/lzhuf_text8193.spis", "corpus\\text8193.bin", 8193,
     "da7b8a53cd3cfbb4971bea2840674ac28e5d64a8d55875265c19ea4718555a30"},
    {"lh1/lzhuf_text65536.spis", "corpus\\text65536.bin", 65536,
     "e17dd61688a87cef987df7abc5349d1614b917594156b97170a7ec5745e1cda5"},
    {"lh1/lzhuf_text65537.spis", "corpus\\text65537.bin", 65537,
     "c8f556d1a1dcd6c60811e65a848c6f4a87388377f7a6bc78fb7c9d1a1b5aa382"},
    {"lh1/jlha_lh1_one.spis", "corpus\\one.bin", 1, "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd"},
    {"lh1/jlha_lh1_rep100.spis", "corpus\\rep100.bin", 100,
     "d82c6aa133a0fc25b087f46ad7ed2a3042772e612e015571e61753ff55ba6da8"},
    {"lh1/jlha_lh1_text8193.spis", "corpus\\text8193.bin", 8193,
     "da7b8a53cd3cfbb4971bea2840674ac28e5d64a8d55875265c19ea4718555a30"},
    {"lh1/jlha_lh1_spaces5k.spis", "corpus\\spaces5k.bin", 25000,
     "290c9353debbceb1fc4542f2d4538d0e2ae989028fadeec8b23b20be10b190ed"},
    {"lh1/jlha_lh1_text1m.spis", "corpus\\text1m.bin", 1048576,
     "6fb10e199df2272ce7a16e71d1ff8f5543048bf3a3258c509cb70695b2c1693f"},
    {"lh1/periods.spis", "corpus\\periods.bin", 234388,
     "71f0dca25aa529511d5549a6c919f9d07223890f8177ca59cdb2803949b39b5c"},
    {"lh1/binary.spis", "corpus\\binary.bin", 262144,
     "67f8f55a0a7940bc772af55ec9882b1a8e61b99af236612bba2402100c5bf6fc"},
};

// Names the vector in test listings, which would otherwise show its bytes.
void PrintTo(const TVector& v, std::ostream* os) { *os << v.Archive; }

class LZHUFVectors : public testing::TestWithParam<TVector> {};

// Through the archive component, so the entry's checksum is checked as well.
TEST_P(LZHUFVectors, ExpandToTheOriginalFile) {
  const TVector& v = GetParam();
  TKavraInstCompress component(nullptr);
  rtl::TMemoryStream dest;
  component.ExtractEntry(VectorPath(v.Archive), dest, v.Entry);
  ASSERT_EQ(dest.Bytes().size(), static_cast<std::size_t>(v.Size));
  EXPECT_EQ(Sha256Hex(dest.Bytes()), v.Sha256);
}

INSTANTIATE_TEST_SUITE_P(Lzh, LZHUFVectors, testing::ValuesIn(Vectors), [](const auto& param) {
  std::string name = param.param.Archive;
  name = name.substr(name.rfind('/') + 1);
  return name.substr(0, name.find('.'));
});

// Matches are stored in the output buffer in one piece when they fit; one
// that crosses the buffer's end must still leave full 8 KiB writes.
TEST(LZHUFOutput, GoesOutInFullBuffersAndOnePartialOne) {
  const struct {
    const char* Archive;
    std::vector<std::string> Writes;
  } cases[] = {
      {"lh1/lzhuf_text8192.spis", {"w8192"}},
      {"lh1/lzhuf_text8193.spis", {"w8192", "w1"}},
      {"lh1/lzhuf_text65537.spis", {"w8192", "w8192", "w8192", "w8192", "w8192", "w8192", "w8192", "w8192", "w1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Archive);
    const TStoredEntry entry = LoadEntry(c.Archive);
    TCodecSettings component;
    rtl::TMemoryStream source(entry.Data);
    std::vector<std::string> writes;
    testing_support::TRecordingStream dest({}, writes);
    std::int32_t checksum = 0;
    RunCodec(component, dest, source, static_cast<std::int32_t>(entry.Data.size()), entry.OriginalSize, cmLZH, checksum,
             TCodecDirection::Expand, TSourceScrambling::None);
    EXPECT_EQ(writes, c.Writes);
  }
}

TEST(LZHUFCount, ZeroReadsAndAllocatesNothing) {
  const TStoredEntry entry = LoadEntry("lh1/lzhuf_text8193.spis");
  const TMemoryCounter memory;
  const TRun run = Expand(entry.Data, 0, [](std::int32_t&) {});
  EXPECT_TRUE(run.Output.empty());
  EXPECT_EQ(run.ProgressCalls, 0);
  EXPECT_EQ(memory.Made(), EngineBlocks);
}

TEST(LZHUFCount, NegativeProducesNothingButAllocatesAndReleasesTheTables) {
  const TStoredEntry entry = LoadEntry("lh1/lzhuf_text8193.spis");
  const TMemoryCounter memory;
  const TRun run = Expand(entry.Data, -1, [](std::int32_t&) {});
  EXPECT_TRUE(run.Output.empty());
  EXPECT_EQ(run.ProgressCalls, 0);
  EXPECT_EQ(memory.Made(), EngineBlocks + DecoderBlocks);
  EXPECT_EQ(memory.Live(), 0);
}

// 100 bytes 'A' as the published program codes them: a literal, a match of
// 60 and a match of 39. A count that ends inside a match still gets all of it.
TEST(LZHUFCount, AMatchIsCopiedWholePastTheCount) {
  const TStoredEntry entry = LoadEntry("lh1/lzhuf_rep100.spis");
  const struct {
    std::int32_t Count;
    std::size_t Produced;
  } cases[] = {{1, 1}, {2, 61}, {60, 61}, {61, 61}, {62, 100}, {100, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Count);
    const TRun run = Expand(entry.Data, c.Count);
    EXPECT_EQ(run.Output, Bytes(c.Produced, 'A'));
    EXPECT_EQ(run.Checksum, static_cast<std::int32_t>(c.Produced * 'A'));
  }
}

// Bits past the end of the input are zero bits: a stream cut short expands
// exactly as the same stream padded with zero bytes.
TEST(LZHUFInput, ACutStreamDecodesOnZeroBitsToTheCount) {
  const TStoredEntry entry = LoadEntry("lh1/lzhuf_text65537.spis");
  const TRun full = Expand(entry.Data, entry.OriginalSize);
  for (const std::size_t kept : {std::size_t{0}, std::size_t{1}, std::size_t{9000}, entry.Data.size() - 1}) {
    SCOPED_TRACE(kept);
    const Bytes cut(entry.Data.begin(), entry.Data.begin() + static_cast<std::ptrdiff_t>(kept));
    Bytes padded = cut;
    padded.resize(entry.Data.size() + 64 * 1024);
    const TRun run = Expand(cut, entry.OriginalSize);
    EXPECT_GE(run.Output.size(), static_cast<std::size_t>(entry.OriginalSize));
    EXPECT_EQ(run.Output, Expand(padded, entry.OriginalSize).Output);
    EXPECT_TRUE(
        std::equal(full.Output.begin(), full.Output.begin() + static_cast<std::ptrdiff_t>(kept), run.Output.begin()));
  }
}

// A source that holds fewer bytes than the entry claims: the missing bytes
// read as zeros too.
TEST(LZHUFInput, AShortSourceDecodesOnZeroBitsToTheCount) {
  const TStoredEntry entry = LoadEntry("lh1/lzhuf_text8193.spis");
  const Bytes cut(entry.Data.begin(), entry.Data.begin() + 1000);
  Bytes padded = cut;
  padded.resize(entry.Data.size() + 8192);
  TCodecSettings component;
  rtl::TMemoryStream source(cut);
  rtl::TMemoryStream dest;
  std::int32_t checksum = 0;
  RunCodec(component, dest, source, static_cast<std::int32_t>(entry.Data.size()), entry.OriginalSize, cmLZH, checksum,
           TCodecDirection::Expand, TSourceScrambling::None);
  EXPECT_EQ(dest.Bytes(), Expand(padded, entry.OriginalSize).Output);
}

// A cancelling handler ends the input only until the waiting chunk is used
// up: its bytes (and the zero the cancelled call returned) count as zero
// bits, then the next refill asks the handler again.
TEST(LZHUFInput, CancellationTurnsTheWaitingChunkIntoZeroBits) {
  const TStoredEntry entry = LoadEntry("lh1/jlha_lh1_text1m.spis");
  int calls = 0;
  const TRun run = Expand(entry.Data, entry.OriginalSize, [&](std::int32_t& percentage) {
    if (++calls == 1) percentage = -1;
  });
  EXPECT_GE(run.ProgressCalls, 2);
  Bytes zeroed(CodecBufferSize + 1, 0);
  zeroed.insert(zeroed.end(), entry.Data.begin() + CodecBufferSize, entry.Data.end());
  EXPECT_EQ(run.Output, Expand(zeroed, entry.OriginalSize).Output);
}

TEST(LZHUFInput, AHandlerThatAlwaysCancelsLeavesOnlyZeroBits) {
  const TStoredEntry entry = LoadEntry("lh1/lzhuf_text65537.spis");
  const TRun run = Expand(entry.Data, entry.OriginalSize, [](std::int32_t& percentage) { percentage = -1; });
  EXPECT_GE(run.ProgressCalls, 2);
  EXPECT_EQ(run.Output, Expand(Bytes{}, entry.OriginalSize).Output);
}

struct TRefillLog {
  std::vector<std::int64_t> ProducedAtRefill;  // output bytes made before each refill
  std::int64_t SourceEnd = 0;
  std::int32_t Checksum = 0;
  Bytes Output;
};

TRefillLog ExpandInPieces(const Bytes& data, std::int32_t count, std::int32_t piece) {
  TCodecSettings component;
  testing_support::TPiecewiseSource source(data, piece);
  rtl::TMemoryStream dest;
  TRefillLog log;
  component.OnShowProgress = [&](std::int32_t&) { log.ProducedAtRefill.push_back(dest.Size() + CodecOutputPending()); };
  RunCodec(component, dest, source, static_cast<std::int32_t>(data.size()), count, cmLZH, log.Checksum,
           TCodecDirection::Expand, TSourceScrambling::None);
  log.SourceEnd = source.Position();
  log.Output = dest.Bytes();
  return log;
}

// The format's reader takes one byte before a read that finds 8 or fewer bits
// in its 16-bit buffer, and a byte that is the first past the engine's buffer
// makes the engine refill from the source (and report progress). Read one
// byte per refill, the log shows the output count at which each stored byte k
// is first needed; read in pieces of c, refill j must come exactly when byte
// j * c is first needed, however far the decoder reads ahead while whole codes
// are in the buffer. The leading entries of the byte-per-refill log are the
// format reader's own: in rep100 the 9-bit code of 'A' takes bytes 0 to 2,
// the match of 60 bytes 3 and 4 and the match of 39 byte 5.
TEST(LZHUFInput, RefillsComeWhenTheFormatsReaderFirstNeedsTheirByte) {
  const struct {
    const char* Archive;
    std::size_t Stored;  // leading stored bytes used, 0 for all
    std::int32_t Count;  // bytes to produce, 0 for the entry's size
    std::vector<std::int64_t> Leading;
  } cases[] = {
      {"lh1/lzhuf_rep100.spis", 0, 0, {0, 0, 0, 1, 1, 61}},
      {"lh1/lzhuf_three.spis", 0, 0, {0, 0, 0, 1}},
      {"lh1/jlha_lh1_text8193.spis", 0, 0, {0, 0, 0, 1, 2, 2, 34, 35, 36, 37, 38, 39, 39, 40, 41, 42}},
      {"lh1/lzhuf_text65537.spis", 0, 0, {}},
      {"lh1/jlha_lh1_spaces5k.spis", 0, 0, {}},
      {"lh1/jlha_lh1_text1m.spis", 100000, 300000, {}},
      {"lh1/periods.spis", 0, 0, {}},
      {"lh1/binary.spis", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Archive);
    TStoredEntry entry = LoadEntry(c.Archive);
    if (c.Stored != 0) entry.Data.resize(c.Stored);
    const std::int32_t count = c.Count != 0 ? c.Count : entry.OriginalSize;
    const TRefillLog bytewise = ExpandInPieces(entry.Data, count, 1);
    const std::vector<std::int64_t>& neededAt = bytewise.ProducedAtRefill;
    ASSERT_GE(neededAt.size(), c.Leading.size());
    EXPECT_TRUE(std::equal(c.Leading.begin(), c.Leading.end(), neededAt.begin()));
    for (const std::int32_t piece : {2, 3, 7, 64, 1000, 4099, CodecBufferSize}) {
      SCOPED_TRACE(piece);
      const TRefillLog run = ExpandInPieces(entry.Data, count, piece);
      std::vector<std::int64_t> expected;
      for (std::size_t k = 0; k < neededAt.size(); k += static_cast<std::size_t>(piece))
        expected.push_back(neededAt[k]);
      const auto [got, want] =
          std::mismatch(run.ProducedAtRefill.begin(), run.ProducedAtRefill.end(), expected.begin(), expected.end());
      EXPECT_TRUE(got == run.ProducedAtRefill.end() && want == expected.end())
          << "refill " << (got - run.ProducedAtRefill.begin()) << " of " << run.ProducedAtRefill.size() << " (want "
          << expected.size() << ") after "
          << (got == run.ProducedAtRefill.end() ? std::string("-") : std::to_string(*got)) << " bytes, want "
          << (want == expected.end() ? std::string("-") : std::to_string(*want));
      EXPECT_EQ(run.SourceEnd, std::min<std::int64_t>(static_cast<std::int64_t>(expected.size()) * piece,
                                                      static_cast<std::int64_t>(entry.Data.size())));
      EXPECT_EQ(run.Checksum, bytewise.Checksum);
      EXPECT_EQ(run.Output, bytewise.Output);
    }
  }
}

// Failures part way: every block allocated so far is released and the
// exception passes out unchanged.
TEST(LZHUFFailure, ARefusedTableReleasesTheOthers) {
  const TStoredEntry entry = LoadEntry("lh1/lzhuf_text8193.spis");
  for (int failAt = EngineBlocks; failAt < EngineBlocks + DecoderBlocks; ++failAt) {
    SCOPED_TRACE(failAt);
    const TMemoryCounter memory(failAt);
    EXPECT_THROW(Expand(entry.Data, entry.OriginalSize), rtl::EOutOfMemory);
    EXPECT_EQ(memory.Live(), 0);
  }
}

TEST(LZHUFFailure, AFailedWriteReleasesTheTables) {
  const TStoredEntry entry = LoadEntry("lh1/lzhuf_text65537.spis");
  const TMemoryCounter memory;
  TCodecSettings component;
  rtl::TMemoryStream source(entry.Data);
  testing_support::TFailingSink dest;
  std::int32_t checksum = 0;
  EXPECT_THROW(RunCodec(component, dest, source, static_cast<std::int32_t>(entry.Data.size()), entry.OriginalSize,
                        cmLZH, checksum, TCodecDirection::Expand, TSourceScrambling::None),
               rtl::EWriteError);
  EXPECT_EQ(memory.Live(), 0);
}

}  // namespace
