// Faults around every decoder: a destination that fills up, a source that
// delivers less than it should, an allocation that fails, a progress handler
// that cancels. Whatever goes wrong, the failure passes out as the unit's or
// the run-time's exception and every block taken from the memory manager is
// given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "archive/inst_compress.h"
#include "codec/engine.h"
#include "codec/rle.h"
#include "support/archive_reader.h"
#include "support/archive_writer.h"
#include "support/memory_counter.h"
#include "support/test_streams.h"

namespace {

using namespace InstCompress;
using namespace testing_support;

// RLE has no independent encoder: runs of a text are coded here as a literal,
// the marker and the run's length. The text holds no marker byte.
Bytes RLEArchive() {
  Bytes plain, coded;
  for (int i = 0; plain.size() < 40000; ++i) {
    const auto b = static_cast<std::uint8_t>('a' + i % 26);
    const int run = 1 + (i * 7) % 5;
    plain.insert(plain.end(), static_cast<std::size_t>(run), b);
    coded.push_back(b);
    if (run > 1) coded.insert(coded.end(), {RLEMarker, static_cast<std::uint8_t>(run)});
  }
  TTestEntry entry("runs.txt", coded, cmRLE);
  entry.OriginalSize = static_cast<std::int32_t>(plain.size());
  entry.Checksum = static_cast<std::int32_t>(ByteSum(plain));
  return BuildArchive({entry});
}

struct TDecoderFixture {
  const char* Label;
  std::function<Bytes()> Archive;
  std::uint8_t Method;
  // Bytes a decoder may write past OriginalSize: its last match is copied whole.
  std::int32_t Overrun;
};

std::ostream& operator<<(std::ostream& os, const TDecoderFixture& f) { return os << f.Label; }

Bytes DataFile(const char* path) { return ReadFileBytes(std::filesystem::path(KVR_TEST_DATA) / path); }

// Each archive holds one coded entry whose data span several input chunks
// and whose output spans several output buffers.
const TDecoderFixture Fixtures[] = {
    {"RLE", RLEArchive, cmRLE, 0},
    {"LZH", [] { return DataFile("lh1/lzhuf_text65537.spis"); }, cmLZH, 59},
    {"LH5", [] { return DataFile("lh5/jlha_lh5_text65537.spis"); }, cmLH5, 255},
};

class DecoderFaults : public testing::TestWithParam<TDecoderFixture> {
 protected:
  void SetUp() override {
    Archive = GetParam().Archive();
    Entry = ReadFirstEntry(Archive);
    ASSERT_EQ(Entry.Header.Method, GetParam().Method);
    Expected = Extract(Archive, [](TKavraInstCompress&) {});
    ASSERT_EQ(static_cast<std::int32_t>(Expected.size()), Entry.Header.OriginalSize);
  }

  Bytes Extract(const Bytes& archive, const std::function<void(TKavraInstCompress&)>& setUp) {
    TKavraInstCompress component(nullptr);
    setUp(component);
    rtl::TMemoryStream source(archive), dest;
    component.ExtractEntry(source, dest, Entry.Name);
    return dest.Bytes();
  }

  // The failures a decoder's damaged or cut input may end in.
  bool IsDamageReport(const rtl::Exception& e) const {
    return dynamic_cast<const EBadChecksum*>(&e) != nullptr ||
           (GetParam().Method == cmLH5 && dynamic_cast<const ELZHBadDecodeTable*>(&e) != nullptr);
  }

  Bytes Archive;
  TFirstEntry Entry;
  Bytes Expected;
};

TEST_P(DecoderFaults, FullDestinationPassesWriteErrorOutAndReleasesEverything) {
  const auto size = static_cast<std::int64_t>(Expected.size());
  for (const std::int64_t capacity :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{8191}, std::int64_t{8192}, std::int64_t{16385}, size - 1}) {
    const TMemoryCounter memory;
    TKavraInstCompress component(nullptr);
    rtl::TMemoryStream source(Archive);
    TFailingSink dest(capacity);
    EXPECT_THROW(component.ExtractEntry(source, dest, Entry.Name), rtl::EWriteError) << capacity;
    EXPECT_EQ(dest.Size(), capacity);
    EXPECT_EQ(dest.WritesAfterRefusal(), 0) << capacity;
    EXPECT_EQ(memory.Live(), 0) << capacity;
  }
  const TMemoryCounter memory;
  TKavraInstCompress component(nullptr);
  rtl::TMemoryStream source(Archive);
  TFailingSink exact(size);
  EXPECT_NO_THROW(component.ExtractEntry(source, exact, Entry.Name));
  EXPECT_EQ(memory.Live(), 0);
}

TEST_P(DecoderFaults, SourceDeliveringInSmallPiecesGivesTheSameBytes) {
  for (const std::int32_t chunk : {1, 7, 4095}) {
    TCodecSettings component;
    TPiecewiseSource source(Entry.Data, chunk);
    rtl::TMemoryStream dest;
    std::int32_t checksum = 0;
    RunCodec(component, dest, source, Entry.Header.CompressedSize, Entry.Header.OriginalSize, GetParam().Method,
             checksum, TCodecDirection::Expand, TSourceScrambling::None);
    EXPECT_EQ(dest.Bytes(), Expected) << chunk;
    EXPECT_EQ(checksum, Entry.Header.Checksum) << chunk;
  }
}

// The archive is cut inside the entry's data, so the engine gets fewer bytes
// than CompressedSize: the decoders go on as at the end of the input and the
// checksum (or, for LH5, a block header made of zero bits) reports it.
TEST_P(DecoderFaults, SourceEndingEarlyIsReportedAsDamage) {
  const std::int64_t dataSize = Entry.Header.CompressedSize;
  for (const std::int64_t kept : {std::int64_t{0}, std::int64_t{1}, dataSize / 2, dataSize - 1}) {
    const Bytes cut(Archive.begin(), Archive.begin() + static_cast<std::int64_t>(Entry.DataStart) + kept);
    const TMemoryCounter memory;
    try {
      Extract(cut, [](TKavraInstCompress&) {});
      ADD_FAILURE() << "no failure with " << kept << " bytes kept";
    } catch (const rtl::Exception& e) {
      EXPECT_TRUE(IsDamageReport(e)) << kept << ": " << e.ClassName();
    }
    EXPECT_EQ(memory.Live(), 0) << kept;
  }
}

TEST_P(DecoderFaults, EachFailedAllocationPassesOutAndReleasesTheOthers) {
  int allocations = 0;
  {
    const TMemoryCounter memory;
    Extract(Archive, [](TKavraInstCompress&) {});
    allocations = memory.Made();
  }
  EXPECT_GE(allocations, 2);  // the engine's two buffers, then the decoder's tables
  for (int failAt = 0; failAt < allocations; ++failAt) {
    const TMemoryCounter memory(failAt);
    EXPECT_THROW(Extract(Archive, [](TKavraInstCompress&) {}), rtl::EOutOfMemory) << failAt;
    EXPECT_EQ(memory.Live(), 0) << failAt;
  }
}

// Cancelling at the k-th refill, for every k the entry has, and at every refill.
TEST_P(DecoderFaults, CancellingAtEachRefillEndsSoundly) {
  int refills = 0;
  Extract(Archive, [&](TKavraInstCompress& c) { c.OnShowProgress = [&](std::int32_t&) { ++refills; }; });
  ASSERT_GE(refills, 3);
  for (int cancelAt = 0; cancelAt <= refills; ++cancelAt) {
    const TMemoryCounter memory;
    int calls = 0;
    const auto cancel = [&](std::int32_t& percentage) {
      ++calls;
      if (cancelAt == 0 || calls == cancelAt) percentage = -1;
    };
    try {
      Extract(Archive, [&](TKavraInstCompress& c) { c.OnShowProgress = cancel; });
      ADD_FAILURE() << "cancelling at " << cancelAt << " went unnoticed";
    } catch (const rtl::Exception& e) {
      EXPECT_TRUE(IsDamageReport(e)) << cancelAt << ": " << e.ClassName();
    }
    EXPECT_EQ(memory.Live(), 0) << cancelAt;
    // RLE and LH5 ask for no byte after a cancellation; LZHUF keeps asking.
    if (GetParam().Method != cmLZH) {
      EXPECT_EQ(calls, std::max(cancelAt, 1)) << cancelAt;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryDecoder, DecoderFaults, testing::ValuesIn(Fixtures),
                         [](const testing::TestParamInfo<TDecoderFixture>& param) { return param.param.Label; });

}  // namespace
