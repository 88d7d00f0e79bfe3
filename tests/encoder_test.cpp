// The engine's compress direction with the registered encoders: every method
// and level codes a table of awkward inputs into data that its decoder turns
// back into them; the output budget, the key stream and the checksum.
#include <gtest/gtest.h>

#include <random>

#include "codec/encode/encoders.h"
#include "codec/engine.h"
#include "codec/rle.h"
#include "support/archive_writer.h"

namespace {

using namespace InstCompress;
using namespace testing_support;

struct TCoded {
  Bytes data;
  std::int32_t checksum = 0;
};

TCoded CompressBytes(std::uint8_t method, const Bytes& input, std::int32_t level = 0, std::int32_t key = 0,
                     std::int32_t margin = 0) {
  RegisterCodecEncoders();
  TCodecSettings c;
  c.Key = key;
  c.CompressLevel = level;
  c.CompressMargin = margin;
  rtl::TMemoryStream source(input), dest;
  TCoded coded;
  // TSourceScrambling::None describes the input, which is plain; a key in the settings still
  // scrambles the output. The checksum comes back as the sum of the uncompressed bytes.
  RunCodec(c, dest, source, static_cast<std::int32_t>(input.size()), 0, method, coded.checksum,
           TCodecDirection::Compress, TSourceScrambling::None);
  coded.data = dest.Bytes();
  return coded;
}

Bytes ExpandBytes(std::uint8_t method, const Bytes& coded, std::size_t size, std::int32_t key = 0) {
  TCodecSettings c;
  c.Key = key;
  rtl::TMemoryStream source(coded), dest;
  std::int32_t checksum = 0;
  // Descrambling has to be asked for as well as keyed; a key of 0 stands for plain data here.
  RunCodec(c, dest, source, static_cast<std::int32_t>(coded.size()), static_cast<std::int32_t>(size), method, checksum,
           TCodecDirection::Expand, key != 0 ? TSourceScrambling::Scrambled : TSourceScrambling::None);
  return dest.Bytes();
}

Bytes RandomBytes(std::size_t size, unsigned seed) {
  // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
  // run and a failure can be repeated.
  std::mt19937 rng(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

Bytes Repeat(const Bytes& unit, std::size_t times) {
  Bytes data;
  for (std::size_t i = 0; i < times; ++i) data.insert(data.end(), unit.begin(), unit.end());
  return data;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes data;
  for (const Bytes& p : parts) data.insert(data.end(), p.begin(), p.end());
  return data;
}

struct TInput {
  const char* name;
  Bytes data;
};

// Equal seeds give equal blocks: in "long matches" the second copy of the 300 random bytes starts
// 5300 bytes after the first, and the third 300 bytes after the second. The marker runs have
// lengths around 255 and well beyond it, and "period 7" allows matches longer than their distance.
std::vector<TInput> AwkwardInputs() {
  const Bytes block = RandomBytes(8192, 3);
  return {
      {"empty", {}},
      {"one byte", {0x41}},
      {"one marker", {RLEMarker}},
      {"zeros", Bytes(1000, 0)},
      {"marker runs", Concat({Bytes(1, RLEMarker),
                              {7},
                              Bytes(2, RLEMarker),
                              {7, 7},
                              Bytes(254, RLEMarker),
                              {1},
                              Bytes(255, RLEMarker),
                              Bytes(256, 9),
                              Bytes(600, RLEMarker)})},
      {"period 7", Repeat(BytesOf("abcdefg"), 3000)},
      {"long matches", Concat({RandomBytes(300, 4), Bytes(5000, 'x'), RandomBytes(300, 4), RandomBytes(300, 4)})},
      {"8 KiB repeated", Repeat(block, 5)},
      {"random", RandomBytes(40000, 5)},  // more symbols than the LZHUF tree counts before a rebuild
  };
}

struct TMethodLevel {
  std::uint8_t method;
  std::int32_t level;
};

const TMethodLevel MethodLevels[] = {{cmRLE, 0}, {cmLZH, 1}, {cmLZH, 4}, {cmLZH, 0},
                                     {cmLZH, 9}, {cmLH5, 0}, {cmLH5, 1}, {cmLH5, 9}};

TEST(Encoders, RoundTripsOfAwkwardInputs) {
  for (const TMethodLevel& ml : MethodLevels) {
    for (const TInput& in : AwkwardInputs()) {
      SCOPED_TRACE(testing::Message() << "method " << int(ml.method) << " level " << ml.level << ": " << in.name);
      // A margin of -1000000 lifts the output limit a million bytes above the input size, since
      // inputs such as random bytes or lone markers can code to more than they were.
      const TCoded coded = CompressBytes(ml.method, in.data, ml.level, 0, -1000000);
      EXPECT_EQ(static_cast<std::uint32_t>(coded.checksum), ByteSum(in.data));
      EXPECT_EQ(ExpandBytes(ml.method, coded.data, in.data.size()), in.data);
    }
  }
}

// The key is applied to the finished code, so the locked data equal the plain data scrambled, byte
// for byte. The default margin of 0 holds here, which the 6500 repetitive bytes have to meet.
TEST(Encoders, KeyScramblesTheOutputAndLeavesTheChecksumPlain) {
  const std::int32_t key = 0x5A3C0F81;
  const Bytes input = Repeat(BytesOf("locked entry "), 500);
  for (const TMethodLevel& ml : MethodLevels) {
    const TCoded plain = CompressBytes(ml.method, input, ml.level);
    const TCoded locked = CompressBytes(ml.method, input, ml.level, key);
    EXPECT_EQ(locked.data, Scramble(plain.data, key));
    EXPECT_EQ(locked.checksum, plain.checksum);
    EXPECT_EQ(ExpandBytes(ml.method, locked.data, input.size(), key), input);
    // Without the key the data is garbage: other bytes, or tables that do not form a code.
    try {
      EXPECT_NE(ExpandBytes(ml.method, locked.data, input.size()), input);
    } catch (const ELZHBadDecodeTable&) {
    }
  }
}

TEST(Encoders, ProgressFollowsTheInputReadAndCanCutItShort) {
  RegisterCodecEncoders();
  const Bytes input = Repeat(BytesOf("progress "), 3000);  // 27,000 bytes: four reads
  for (const TMethodLevel& ml : MethodLevels) {
    SCOPED_TRACE(testing::Message() << "method " << int(ml.method) << " level " << ml.level);
    for (const bool cancel : {false, true}) {
      TCodecSettings c;
      c.CompressLevel = ml.level;
      std::vector<std::int32_t> seen;
      c.OnShowProgress = [&](std::int32_t& p) {
        seen.push_back(p);
        // The handler writes to the engine's own value. By the second call the first chunk has
        // been taken in; the -1 makes the engine drop the chunk it has just read.
        if (cancel && seen.size() == 2) p = -1;
      };
      rtl::TMemoryStream source(input), dest;
      std::int32_t checksum = 0;
      RunCodec(c, dest, source, static_cast<std::int32_t>(input.size()), 0, ml.method, checksum,
               TCodecDirection::Compress, TSourceScrambling::None);
      if (!cancel) {
        // After 8192, 16384 and 24576 of 27000 bytes the shares are 30.3, 60.7 and 91.02 percent,
        // cut down to whole numbers; the last read of 2424 bytes brings 100.
        EXPECT_EQ(seen, (std::vector<std::int32_t>{30, 60, 91, 100}));
        EXPECT_EQ(static_cast<std::uint32_t>(checksum), ByteSum(input));
        continue;
      }
      // The input ends at the cancelled read: what was coded is the first
      // chunk, and the checksum counts only it.
      const Bytes first(input.begin(), input.begin() + 8192);
      EXPECT_EQ(static_cast<std::uint32_t>(checksum), ByteSum(first));
      // A cancelled run still ends its code properly, so the decoder gets the whole first chunk
      // back.
      EXPECT_EQ(ExpandBytes(ml.method, dest.Bytes(), first.size()), first);
    }
  }
}

TEST(Encoders, OutputMustStayWithinTheInputSizeLessTheMargin) {
  const Bytes input = BytesOf("abc");  // RLE codes it as itself
  // With the default margin of 0 the output may be exactly as long as the input, 3 bytes for 3.
  EXPECT_EQ(CompressBytes(cmRLE, input).data, input);
  try {
    CompressBytes(cmRLE, input, 0, 0, 1);
    ADD_FAILURE() << "a margin of 1 leaves room for 2 bytes";
  } catch (const EUnableToCompress& e) {
    EXPECT_EQ(e.Message(), "Could not compress data");
  }
  // Three markers take more than three bytes in RLE, so they break the limit even without a
  // margin.
  EXPECT_THROW(CompressBytes(cmRLE, Bytes(3, RLEMarker)), EUnableToCompress);
}

}  // namespace
