// The payload locator over generated files: where the marker lies relative to
// the 16,384-byte chunks, and what the value behind it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/payload_locator.h"
#include "rtl/exceptions.h"
#include "support/archive_writer.h"

namespace {

using testing_support::Bytes;
using testing_support::TTempDir;

// Must equal the locator's read size. With another value the boundary cases would still pass, but
// their markers would no longer straddle two reads.
constexpr std::int64_t Chunk = 16384;

// The marker text at At, followed by Value (little-endian) when given.
struct TMarker {
  std::int64_t At;
  // Raw bytes, not a number, so a row can give fewer than four of them or write the placeholder
  // itself.
  std::vector<std::uint8_t> Value;
};

// Going through unsigned keeps the bit pattern of a negative number: -5 becomes FB FF FF FF, and
// 1000 becomes E8 03 00 00.
std::vector<std::uint8_t> LE32(std::int64_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

struct TLocatorCase {
  const char* Name;
  std::int64_t FileSize;
  std::vector<TMarker> Markers;
  std::int32_t Expected;
};

Bytes MakeFile(std::int64_t FileSize, const std::vector<TMarker>& Markers) {
  Bytes file(static_cast<std::size_t>(FileSize));
  // The filler cycles through 'a' to 'w'. With no capitals, underscore or zero byte in it, it
  // can't form a marker by chance, so the rows alone decide where one lies.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>('a' + i % 23);
  for (const auto& m : Markers) {
    // Nothing is bounds-checked: At + 8 + the value's length must not exceed FileSize. The row
    // with At 5000 and three value bytes just fits its 5011-byte file.
    std::memcpy(file.data() + m.At, "KVR_SIZE", 8);
    std::copy(m.Value.begin(), m.Value.end(), file.begin() + m.At + 8);
  }
  return file;
}

// Offsets used as valid values: below every file size here, lowest byte not "X".
constexpr std::int64_t P1 = 1000;
// Differs from P1 so that a result shows which marker supplied it.
constexpr std::int64_t P2 = 2001;

// A zero value lets the search go on, while a value at or above the file size ends it with 0: 9000
// in a 5000-byte file hides the valid 1000 behind it. A negative value is returned unchanged.
// 0x258 is 600, inside the file, but its lowest byte is 0x58, 'X', so it counts as the
// placeholder. At Chunk - 3, three letters of the text lie in the first chunk and five in the
// next; at Chunk - 10 the text ends at Chunk - 2, which splits the value two and two.
const TLocatorCase LocatorCases[] = {
    {"EmptyFile", 0, {}, 0},
    {"MarkerTextAloneIsTooShort", 8, {{0, {}}}, 0},
    {"NoMarkerInSeveralChunks", 3 * Chunk + 100, {}, 0},
    {"ValidOffset", 5000, {{100, LE32(P1)}}, P1},
    {"LargestValidOffset", 5000, {{100, LE32(4999)}}, 4999},
    {"UnpatchedPlaceholder", 5000, {{100, {'X', 0, 0, 0}}}, 0},
    {"OffsetWhoseLowestByteIsX", 5000, {{100, LE32(0x258)}}, 0},
    {"OffsetEqualToFileSize", 5000, {{100, LE32(5000)}}, 0},
    {"OffsetAboveSizeStopsBeforeLaterValidOne", 5000, {{100, LE32(9000)}, {300, LE32(P1)}}, 0},
    {"ZeroIsPassedOverForLaterValidOne", 5000, {{100, LE32(0)}, {300, LE32(P2)}}, P2},
    {"ZeroThenNothing", 5000, {{100, LE32(0)}}, 0},
    {"ZeroThenLaterOneInAnotherChunk", 3 * Chunk, {{100, LE32(0)}, {2 * Chunk + 5, LE32(P1)}}, P1},
    {"NegativeValueReturnedAsIs", 5000, {{100, LE32(-5)}}, -5},
    {"TopBitSet", 5000, {{100, {1, 0, 0, 0x80}}}, static_cast<std::int32_t>(0x80000001u)},
    {"MarkerTextCrossesFirstChunkEnd", 2 * Chunk, {{Chunk - 3, LE32(P1)}}, P1},
    {"ValueCrossesFirstChunkEnd", 2 * Chunk, {{Chunk - 10, LE32(P1)}}, P1},
    {"MarkerJustAfterFirstChunk", 2 * Chunk, {{Chunk, LE32(P1)}}, P1},
    {"MarkerTextCrossesSecondChunkEnd", 3 * Chunk, {{2 * Chunk - 8 - 4, LE32(P2)}}, P2},
    {"MarkerAtEndWithThreeValueBytes", 5011, {{5000, {1, 2, 3}}}, 0},
    {"MarkerAtEndWithNoValueBytes", 5008, {{5000, {}}}, 0},
    // After passing over a 0 near the end, the last read is short: the bytes
    // of the earlier chunk still in the buffer must not be searched again.
    {"ShortLastChunkAfterPassOver", Chunk + 3000, {{Chunk + 2000, LE32(0)}}, 0},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failure would show the struct's raw bytes.
void PrintTo(const TLocatorCase& c, std::ostream* os) { *os << c.Name; }

class LocatorTable : public ::testing::TestWithParam<TLocatorCase> {};

TEST_P(LocatorTable, FindsTheOffsetTheMarkerDecides) {
  const TLocatorCase& c = GetParam();
  TTempDir dir;
  const auto path = dir / "launcher file";
  testing_support::WriteFileBytes(path, MakeFile(c.FileSize, c.Markers));
  EXPECT_EQ(Setup::FindPayloadOffset(path.string()), c.Expected);
}

// The row's name becomes the end of the test's name, so it must be unique in the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Locator, LocatorTable, ::testing::ValuesIn(LocatorCases),
                         [](const auto& param) { return std::string(param.param.Name); });

// What the marker holds when it gives no payload, for kvr to say why.
using TState = Setup::TPayloadMarker::TState;

struct TMarkerCase {
  const char* Name;
  std::int64_t FileSize;
  std::vector<TMarker> Markers;
  TState State;
  std::int32_t Value;  // when Patched
  // Expected to be true only for a patched value above 0 and below the file size: 4999 of 5000 is
  // in, 5000 is out.
  bool PointsIntoFile;
};

// Several of these files make FindPayloadOffset return 0; here the state and value tell them
// apart. A zero that is passed over still counts as Patched with value 0 if no later marker
// follows, but a later placeholder turns the result into Unpatched.
const TMarkerCase MarkerCases[] = {
    {"NoMarker", 5000, {}, TState::Absent, 0, false},
    {"CutShortByTheEnd", 5011, {{5000, {1, 2, 3}}}, TState::Absent, 0, false},
    {"Placeholder", 5000, {{100, {'X', 0, 0, 0}}}, TState::Unpatched, 0, false},
    {"PlaceholderAfterZero", 5000, {{100, LE32(0)}, {300, {'X', 0, 0, 0}}}, TState::Unpatched, 0, false},
    {"ZeroThenNothing", 3 * Chunk, {{100, LE32(0)}}, TState::Patched, 0, false},
    {"Negative", 5000, {{100, LE32(-5)}}, TState::Patched, -5, false},
    {"TheFileSize", 5000, {{100, LE32(5000)}}, TState::Patched, 5000, false},
    {"BeyondTheFileBeforeAValidOne", 5000, {{100, LE32(9000)}, {300, LE32(P1)}}, TState::Patched, 9000, false},
    {"LastByteOfTheFile", 5000, {{100, LE32(4999)}}, TState::Patched, 4999, true},
    {"ValidAfterZero", 5000, {{100, LE32(0)}, {300, LE32(P2)}}, TState::Patched, P2, true},
};

void PrintTo(const TMarkerCase& c, std::ostream* os) { *os << c.Name; }

class MarkerTable : public ::testing::TestWithParam<TMarkerCase> {};

TEST_P(MarkerTable, ReadsTheDecisiveOccurrence) {
  const TMarkerCase& c = GetParam();
  TTempDir dir;
  const auto path = dir / "launcher file";
  testing_support::WriteFileBytes(path, MakeFile(c.FileSize, c.Markers));
  const Setup::TPayloadMarker marker = Setup::ReadPayloadMarker(path.string());
  EXPECT_EQ(marker.State, c.State);
  // In the other states the row's Value is just a filler 0, so it isn't compared.
  if (c.State == TState::Patched) {
    EXPECT_EQ(marker.Value, c.Value);
  }
  // Checked in every state, so the size must be filled in even when there is no marker.
  EXPECT_EQ(marker.FileSize, c.FileSize);
  EXPECT_EQ(marker.PointsIntoFile(), c.PointsIntoFile);
}

INSTANTIATE_TEST_SUITE_P(Locator, MarkerTable, ::testing::ValuesIn(MarkerCases),
                         [](const auto& param) { return std::string(param.param.Name); });

TEST(Locator, MissingFileRaisesOpenErrorNamingIt) {
  TTempDir dir;
  const std::string path = (dir / "absent").string();
  try {
    Setup::FindPayloadOffset(path);
    // Reached only if the call returns. An exception of another type passes the handler and fails
    // the test through GoogleTest.
    FAIL() << "no exception";
  } catch (const rtl::EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + path);
  }
}

TEST(Locator, MarkerIsTheTextAndThePlaceholder) {
  const auto text = Setup::PayloadMarkerText();
  // Built from pointer and length, so the text need not end in a null byte.
  EXPECT_EQ(std::string(text.data(), text.size()), "KVR_SIZE");
  // Index 8 is the first byte after the eight letters, where the value's lowest byte goes.
  EXPECT_EQ(Setup::PayloadMarker[8], 'X');
}

}  // namespace
