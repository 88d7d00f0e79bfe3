// Faults around every decoder: a destination that fills up, a source that
// delivers less than it should, an allocation that fails, a progress handler
// that cancels. Whatever goes wrong, the failure passes out as the unit's or
// the run-time's exception and every block taken from the memory manager is
// given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "archive/inst_compress.h"
#include "codec/engine.h"
#include "codec/rle.h"
#include "rtl/memory.h"
#include "support/archive_writer.h"

namespace {

using namespace InstCompress;
using namespace testing_support;

// Counts the blocks alive in the memory manager and fails the allocation
// whose number (from 0) is FailAt.
class TCountingMemory {
 public:
  TCountingMemory() : FSaved(rtl::GetMemoryManager()) {
    Live = Allocations = 0;
    FailAt = -1;
    rtl::SetMemoryManager({&Get, &Free});
  }
  ~TCountingMemory() { rtl::SetMemoryManager(FSaved); }
  TCountingMemory(const TCountingMemory&) = delete;
  TCountingMemory& operator=(const TCountingMemory&) = delete;

  static inline int Live = 0;
  static inline int Allocations = 0;
  static inline int FailAt = -1;

 private:
  static void* Get(std::size_t size) {
    if (Allocations++ == FailAt) return nullptr;
    ++Live;
    return std::malloc(size);
  }
  static void Free(void* block) {
    --Live;
    std::free(block);
  }

  rtl::TMemoryManager FSaved;
};

// A destination that takes Capacity bytes and then refuses, and notes any
// write that is tried after a refusal.
class TFillingStream : public rtl::TStream {
 public:
  explicit TFillingStream(std::int64_t capacity) : FCapacity(capacity) {}

  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void*, std::int32_t count) override {
    if (Refused) ++WritesAfterRefusal;
    const auto taken = static_cast<std::int32_t>(std::min<std::int64_t>(count, FCapacity - Taken));
    Taken += taken;
    Refused = Refused || taken < count;
    return taken;
  }
  std::int64_t Seek(std::int64_t, rtl::TSeekOrigin) override { return Taken; }

  std::int64_t Taken = 0;
  bool Refused = false;
  int WritesAfterRefusal = 0;

 private:
  std::int64_t FCapacity;
};

// A source that hands out at most Chunk bytes per read.
class TTrickleStream : public rtl::TMemoryStream {
 public:
  TTrickleStream(testing_support::Bytes bytes, std::int32_t chunk) : rtl::TMemoryStream(std::move(bytes)), FChunk(chunk) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    return rtl::TMemoryStream::Read(buffer, std::min(count, FChunk));
  }

 private:
  std::int32_t FChunk;
};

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
    {"LZH", [] { return DataFile("vectors/lzh/lzhuf_text65537.spis"); }, cmLZH, 59},
    {"LH5", [] { return DataFile("lh5/jlha_lh5_text65537.spis"); }, cmLH5, 255},
};

struct TEntryInfo {
  std::string Name;
  TEntryHeader Header;
  std::int64_t DataStart;
};

TEntryInfo FirstEntry(const Bytes& archive) {
  TKavraInstCompress component(nullptr);
  rtl::TMemoryStream stream(archive);
  stream.SetPosition(sizeof(TArchiveHeader));
  TEntryInfo info{};
  component.ReadEntryHeader(stream, info.Header, info.Name);
  info.DataStart = stream.Position();
  return info;
}

class DecoderFaults : public testing::TestWithParam<TDecoderFixture> {
 protected:
  void SetUp() override {
    Archive = GetParam().Archive();
    Entry = FirstEntry(Archive);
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
  TEntryInfo Entry;
  Bytes Expected;
};

TEST_P(DecoderFaults, FullDestinationPassesWriteErrorOutAndReleasesEverything) {
  const auto size = static_cast<std::int64_t>(Expected.size());
  for (const std::int64_t capacity : {std::int64_t{0}, std::int64_t{1}, std::int64_t{8191}, std::int64_t{8192},
                                      std::int64_t{16385}, size - 1}) {
    TCountingMemory memory;
    TKavraInstCompress component(nullptr);
    rtl::TMemoryStream source(Archive);
    TFillingStream dest(capacity);
    EXPECT_THROW(component.ExtractEntry(source, dest, Entry.Name), rtl::EWriteError) << capacity;
    EXPECT_EQ(dest.Taken, capacity);
    EXPECT_EQ(dest.WritesAfterRefusal, 0) << capacity;
    EXPECT_EQ(TCountingMemory::Live, 0) << capacity;
  }
  TCountingMemory memory;
  TKavraInstCompress component(nullptr);
  rtl::TMemoryStream source(Archive);
  TFillingStream exact(size);
  EXPECT_NO_THROW(component.ExtractEntry(source, exact, Entry.Name));
  EXPECT_EQ(TCountingMemory::Live, 0);
}

TEST_P(DecoderFaults, SourceDeliveringInSmallPiecesGivesTheSameBytes) {
  const Bytes data(Archive.begin() + Entry.DataStart, Archive.end());
  for (const std::int32_t chunk : {1, 7, 4095}) {
    TKavraInstCompress component(nullptr);
    TTrickleStream source(data, chunk);
    rtl::TMemoryStream dest;
    std::int32_t checksum = 0;
    RunCodec(component, dest, source, Entry.Header.CompressedSize, Entry.Header.OriginalSize, GetParam().Method,
             checksum, true, false);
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
    const Bytes cut(Archive.begin(), Archive.begin() + Entry.DataStart + kept);
    TCountingMemory memory;
    try {
      Extract(cut, [](TKavraInstCompress&) {});
      ADD_FAILURE() << "no failure with " << kept << " bytes kept";
    } catch (const rtl::Exception& e) {
      EXPECT_TRUE(IsDamageReport(e)) << kept << ": " << e.ClassName();
    }
    EXPECT_EQ(TCountingMemory::Live, 0) << kept;
  }
}

TEST_P(DecoderFaults, EachFailedAllocationPassesOutAndReleasesTheOthers) {
  int allocations = 0;
  {
    TCountingMemory memory;
    Extract(Archive, [](TKavraInstCompress&) {});
    allocations = TCountingMemory::Allocations;
  }
  EXPECT_GE(allocations, 2);  // the engine's two buffers, then the decoder's tables
  for (int failAt = 0; failAt < allocations; ++failAt) {
    TCountingMemory memory;
    TCountingMemory::FailAt = failAt;
    EXPECT_THROW(Extract(Archive, [](TKavraInstCompress&) {}), rtl::EOutOfMemory) << failAt;
    EXPECT_EQ(TCountingMemory::Live, 0) << failAt;
  }
}

// Cancelling at the k-th refill, for every k the entry has, and at every refill.
TEST_P(DecoderFaults, CancellingAtEachRefillEndsSoundly) {
  int refills = 0;
  Extract(Archive, [&](TKavraInstCompress& c) { c.OnShowProgress = [&](std::int32_t&) { ++refills; }; });
  ASSERT_GE(refills, 3);
  for (int cancelAt = 0; cancelAt <= refills; ++cancelAt) {
    TCountingMemory memory;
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
    EXPECT_EQ(TCountingMemory::Live, 0) << cancelAt;
    // RLE and LH5 ask for no byte after a cancellation; LZHUF keeps asking.
    if (GetParam().Method != cmLZH) {
      EXPECT_EQ(calls, std::max(cancelAt, 1)) << cancelAt;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryDecoder, DecoderFaults, testing::ValuesIn(Fixtures),
                         [](const testing::TestParamInfo<TDecoderFixture>& param) { return param.param.Label; });

}  // namespace
