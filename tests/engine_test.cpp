// The codec engine: chunked reads, progress and cancellation, buffered writes,
// the key stream, the sums, the compress direction, releasing its buffers and
// refusing a second run while one is under way.
#include "codec/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "archive/inst_compress.h"
#include "codec/rle.h"
#include "support/archive_writer.h"
#include "support/memory_counter.h"
#include "support/recording_stream.h"
#include "support/test_streams.h"

namespace {

using namespace InstCompress;
using namespace testing_support;

// RLE data without a marker byte expand to themselves.
Bytes Plain(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>('a' + i % 26);
  return data;
}

struct TRun {
  std::vector<std::string> log;  // transfers, and progress calls as "p<percent left by the handler>"
  Bytes output;
  std::int32_t checksum = 0;
};

TRun RunRLE(const Bytes& input, std::int32_t compressedSize, TCodecSettings& component, bool descramble = false) {
  TRun run;
  // Both streams and the progress wrapper write to one log, so the order between reads, progress
  // calls and writes can be checked.
  TRecordingStream source(input, run.log), dest(Bytes{}, run.log);
  if (component.OnShowProgress) {
    // Taken by copy: the assignment below replaces the handler, and calling it through the
    // settings would then make the wrapper call itself without end.
    auto inner = component.OnShowProgress;
    component.OnShowProgress = [&run, inner](std::int32_t& percentage) {
      inner(percentage);
      run.log.push_back("p" + std::to_string(percentage));
    };
  }
  RunCodec(component, dest, source, compressedSize, 0, cmRLE, run.checksum, TCodecDirection::Expand,
           descramble ? TSourceScrambling::Scrambled : TSourceScrambling::None);
  run.output = dest.Bytes();
  return run;
}

TEST(ProgressPercent, TwoFormsPartAtOneHundredThousand) {
  struct Case {
    std::int32_t done, total, percent;
  };
  // From 100000 on the total is divided by 100 first: 100000 of 100099 gives 100000 / 1000 = 100,
  // where 100000 * 100 / 100099 would give 99. Smaller totals multiply first, as in 8192 * 100 /
  // 20480 = 40. In the large form 100 can thus appear before the input is finished.
  const Case cases[] = {{8192, 20480, 40},     {16384, 20480, 80},    {20480, 20480, 100},
                        {1, 100000, 0},        {100000, 100000, 100}, {99999, 100000, 99},
                        {100000, 100099, 100}, {100099, 100099, 100}, {50000, 100001, 50}};
  for (const Case& c : cases) EXPECT_EQ(ProgressPercent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(Engine, ReadsInChunksAndReportsProgressPerRead) {
  TCodecSettings c;
  c.OnShowProgress = [](std::int32_t&) {};
  const Bytes input = Plain(2 * 8192 + 4096);
  const TRun run = RunRLE(input, static_cast<std::int32_t>(input.size()), c);
  // A full output buffer waits until one more byte has to go in. The first 8192 bytes are
  // therefore written after the second read, the next 8192 after the third, and the last 4096 when
  // the run ends.
  EXPECT_EQ(run.log, (std::vector<std::string>{"r8192:8192", "p40", "r8192:8192", "p80", "w8192", "r4096:4096", "p100",
                                               "w8192", "w4096"}));
  EXPECT_EQ(run.output, input);
  EXPECT_EQ(run.checksum, static_cast<std::int32_t>(ByteSum(input)));
}

TEST(Engine, LargeInputsUseTheSecondPercentForm) {
  TCodecSettings c;
  std::vector<std::int32_t> seen;
  c.OnShowProgress = [&](std::int32_t& p) { seen.push_back(p); };
  const Bytes input = Plain(100099);
  RunRLE(input, 100099, c);
  // 100099 bytes take twelve full reads and one of 1795, with one progress call each.
  ASSERT_EQ(seen.size(), 13u);
  EXPECT_EQ(seen.front(), 8192 / 1000);
  EXPECT_EQ(seen.back(), 100);
}

TEST(Engine, CompressedSizeZeroReadsNothing) {
  TCodecSettings c;
  bool called = false;
  c.OnShowProgress = [&](std::int32_t&) { called = true; };
  // The source has 10 bytes, but the stated size of 0 decides: no read is tried, so there is no
  // progress call either.
  const TRun run = RunRLE(Plain(10), 0, c);
  EXPECT_TRUE(run.log.empty());
  EXPECT_FALSE(called);
  EXPECT_TRUE(run.output.empty());
}

TEST(Engine, OutputIsWrittenInFullBuffersWhenTheNextByteArrives) {
  TCodecSettings c;
  EXPECT_EQ(RunRLE(Plain(8192), 8192, c).log, (std::vector<std::string>{"r8192:8192", "w8192"}));
  // The extra byte needs a read of its own, which asks for just the 1 byte left, and its arrival
  // pushes out the full buffer. With exactly 8192 bytes the single write comes from the end of the
  // run.
  EXPECT_EQ(RunRLE(Plain(8193), 8193, c).log, (std::vector<std::string>{"r8192:8192", "r1:1", "w8192", "w1"}));
}

TEST(Engine, ShortSourceIsAskedAgainOnEveryCall) {
  // RLE reads a count after a trailing marker, so the end is met twice.
  Bytes input = BytesOf("ab");
  input.push_back(RLEMarker);
  TCodecSettings c;
  const TRun run = RunRLE(input, 100, c);
  // The first read asks for 100 bytes and gets 3, which leaves 97 to ask for; both later attempts
  // get nothing. The end of the source is not an error here, and the marker without a count comes
  // out as itself.
  EXPECT_EQ(run.log, (std::vector<std::string>{"r100:3", "r97:0", "r97:0", "w3"}));
  EXPECT_EQ(run.output, (Bytes{'a', 'b', RLEMarker}));
}

TEST(Engine, CancellationEndsTheInputWhileTheChunkWaitsInTheBuffer) {
  TCodecSettings c;
  c.OnShowProgress = [](std::int32_t& p) { p = -1; };
  const TRun run = RunRLE(Plain(10000), 10000, c);
  // The chunk has been read when the handler sets -1, but none of it is decoded: there is no
  // write, no second read, and the sum stays 0.
  EXPECT_EQ(run.log, (std::vector<std::string>{"r8192:8192", "p-1"}));
  EXPECT_TRUE(run.output.empty());
  EXPECT_EQ(run.checksum, 0);
}

TEST(Engine, KeyStreamDescramblesInputOnlyWhenAskedAndKeyed) {
  const std::int32_t key = 0x44332211;
  const Bytes plain = Plain(9000);
  const Bytes scrambled = Scramble(plain, key);
  // The lowest byte of the key, 0x11, meets byte 0 and again byte 4, as the key's four bytes are
  // used in turn.
  EXPECT_EQ(scrambled[0], plain[0] ^ 0x11);
  EXPECT_EQ(scrambled[4], plain[4] ^ 0x11);
  struct Case {
    std::int32_t key;
    bool request;
    const Bytes& input;
  };
  // Key and request must both be present for descrambling. With one of them missing the input
  // passes through unchanged, which is why those two cases are fed plain data.
  const Case cases[] = {{key, true, scrambled}, {key, false, plain}, {0, true, plain}};
  for (const Case& cs : cases) {
    TCodecSettings c;
    c.Key = cs.key;
    const TRun run = RunRLE(cs.input, static_cast<std::int32_t>(cs.input.size()), c, cs.request);
    EXPECT_EQ(run.output, plain);
    EXPECT_EQ(run.checksum, static_cast<std::int32_t>(ByteSum(plain)));
  }
}

// Holds while no encoder is registered in the process; after RegisterCodecEncoders the same three
// methods compress instead of throwing.
TEST(Engine, CompressDirectionHasNoEncoders) {
  const std::pair<std::uint8_t, const char*> cases[] = {{cmRLE, "RLE compression disabled in this build"},
                                                        {cmLZH, "LZH1 compression disabled in this build"},
                                                        {cmLH5, "LZH5 compression disabled in this build"}};
  TCodecSettings c;
  rtl::TMemoryStream source, dest;
  // Starts at -1 so that the 0 checked at the end must have been set by the engine.
  std::int32_t checksum = -1;
  for (const auto& [method, message] : cases) {
    try {
      RunCodec(c, dest, source, 10, 10, method, checksum, TCodecDirection::Compress, TSourceScrambling::None);
      ADD_FAILURE() << message;
    } catch (const EUnrecognizedCompressionMethod& e) {
      EXPECT_EQ(e.Message(), message);
    }
  }
  // A custom method without a handler is not refused: the run returns normally.
  RunCodec(c, dest, source, 10, 10, cmCustom, checksum, TCodecDirection::Compress, TSourceScrambling::None);
  EXPECT_EQ(checksum, 0);
}

TEST(Engine, WriteFailurePassesOutAndBuffersAreReleased) {
  TCodecSettings c;
  const Bytes input = Plain(20000);
  // 20000 bytes go out as 8192, 8192 and 3616, so the three limits make the first, the second and
  // the third write fail. The sink then holds just the full buffers written before.
  for (std::int64_t room : {0, 8192, 16384}) {
    const TMemoryCounter memory;
    rtl::TMemoryStream source(input);
    TFailingSink dest(room);
    std::int32_t checksum = 0;
    EXPECT_THROW(RunCodec(c, dest, source, 20000, 0, cmRLE, checksum, TCodecDirection::Expand, TSourceScrambling::None),
                 rtl::EWriteError);
    EXPECT_EQ(dest.Size(), room);
    EXPECT_EQ(memory.Live(), 0);
  }
}

// One expansion at a time: a run started while another is under way, from the
// progress handler or from another thread, is refused with ECodecBusy before
// it touches the engine, and the run under way is not disturbed.
const std::filesystem::path LH5Dir = std::filesystem::path(KVR_TEST_DATA) / "lh5";
const char* const BusyMessage = "The codec engine is already running an expansion";

// Extracts the text fixture with a component of its own, as a handler might.
void ExtractText(rtl::TMemoryStream& dest) {
  // A component separate from the outer one shows that the refusal belongs to the engine they
  // share, not to one component's state.
  TKavraInstCompress inner(nullptr);
  inner.ExtractEntry((LH5Dir / "text.spis").string(), dest, "text.bin");
}

// Proves the engine free by running a whole expansion: a busy mark left behind would make
// ExtractText throw ECodecBusy.
void ExpectEngineIdle() {
  rtl::TMemoryStream dest;
  ExtractText(dest);
  EXPECT_EQ(dest.Bytes(), ReadFileBytes(LH5Dir / "text.bin"));
}

TEST(EngineReentry, ARunFromTheProgressHandlerIsRefused) {
  for (const bool handlerCatches : {true, false}) {
    SCOPED_TRACE(handlerCatches ? "handler catches" : "handler lets it pass");
    TKavraInstCompress outer(nullptr);
    std::vector<std::string> refusals;
    rtl::TMemoryStream innerDest, dest;
    outer.OnShowProgress = [&](std::int32_t&) {
      try {
        ExtractText(innerDest);
      } catch (const ECodecBusy& e) {
        refusals.push_back(e.Message());
        // Thrown on, the refusal travels through the outer run and ends it at its first progress
        // call, hence one refusal instead of four.
        if (!handlerCatches) throw;
      }
    };
    if (handlerCatches) {
      outer.ExtractEntry((LH5Dir / "blocks.spis").string(), dest, "blocks.bin");
      EXPECT_EQ(dest.Bytes(), ReadFileBytes(LH5Dir / "blocks.bin"));
      EXPECT_EQ(refusals, std::vector<std::string>(4, BusyMessage));  // one per 8 KiB read
    } else {
      EXPECT_THROW(outer.ExtractEntry((LH5Dir / "blocks.spis").string(), dest, "blocks.bin"), ECodecBusy);
      EXPECT_EQ(refusals, std::vector<std::string>(1, BusyMessage));
    }
    // In both cases the refused run wrote nothing, and the engine can be used again even after the
    // outer run was left by an exception.
    EXPECT_EQ(innerDest.Size(), 0);
    ExpectEngineIdle();
  }
}

TEST(EngineReentry, ARunFromAnotherThreadIsRefused) {
  TKavraInstCompress outer(nullptr);
  std::vector<std::string> refusals;
  rtl::TMemoryStream innerDest, dest;
  // The outer run waits in its handler while the other thread tries.
  outer.OnShowProgress = [&](std::int32_t&) {
    std::thread other([&] {
      // The refusal has to be caught inside the thread, because an exception that leaves a
      // thread's function ends the program.
      try {
        ExtractText(innerDest);
      } catch (const ECodecBusy& e) {
        refusals.push_back(e.Message());
      }
    });
    // Joining before the handler returns keeps the outer run under way during the attempt. It also
    // lets refusals be used from both threads without a lock, since they never touch it at the
    // same time.
    other.join();
  };
  outer.ExtractEntry((LH5Dir / "blocks.spis").string(), dest, "blocks.bin");
  EXPECT_EQ(dest.Bytes(), ReadFileBytes(LH5Dir / "blocks.bin"));
  EXPECT_EQ(refusals, std::vector<std::string>(4, BusyMessage));
  EXPECT_EQ(innerDest.Size(), 0);
  ExpectEngineIdle();
}

}  // namespace
