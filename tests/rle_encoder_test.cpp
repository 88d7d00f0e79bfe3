// The run-length encoder writes the shortest coding the format allows: its
// output is compared with a shortest-path search over every item the decoder
// knows, at every position and for every previous byte.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "codec/encode/encoders.h"
#include "codec/engine.h"
#include "codec/rle.h"
#include "support/archive_writer.h"

namespace {

using namespace InstCompress;
using testing_support::Bytes;

Bytes CompressRLEBytes(const Bytes& input) {
  RegisterCodecEncoders();
  TCodecSettings c;
  c.CompressMargin = -1000000;
  rtl::TMemoryStream source(input), dest;
  std::int32_t checksum = 0;
  RunCodec(c, dest, source, static_cast<std::int32_t>(input.size()), 0, cmRLE, checksum, TCodecDirection::Compress,
           TSourceScrambling::None);
  return dest.Bytes();
}

Bytes ExpandRLEBytes(const Bytes& coded) {
  TCodecSettings c;
  rtl::TMemoryStream source(coded), dest;
  std::int32_t checksum = 0;
  RunCodec(c, dest, source, static_cast<std::int32_t>(coded.size()), 0, cmRLE, checksum, TCodecDirection::Expand,
           TSourceScrambling::None);
  return dest.Bytes();
}

// The fewest bytes that code data: state (position, previous byte); a literal
// (not the marker) costs 1, "marker 0" 2 and produces a marker, "marker c"
// costs 2 and repeats the previous byte c - 1 times; the previous byte is the
// literal, or the marker after a marker item.
std::size_t ShortestCoding(const Bytes& data) {
  constexpr std::size_t Far = SIZE_MAX / 2;
  std::vector<std::array<std::size_t, 256>> cost(data.size() + 1);
  for (auto& row : cost) row.fill(Far);
  cost[0][0] = 0;
  for (std::size_t i = 0; i <= data.size(); ++i) {
    // "marker 1" produces nothing and makes the previous byte the marker.
    for (int p = 0; p < 256; ++p) cost[i][RLEMarker] = std::min(cost[i][RLEMarker], cost[i][p] + 2);
    if (i == data.size()) break;
    for (int p = 0; p < 256; ++p) {
      const std::size_t here = cost[i][p];
      if (here == Far) continue;
      if (data[i] != RLEMarker) {
        cost[i + 1][data[i]] = std::min(cost[i + 1][data[i]], here + 1);
      } else {
        cost[i + 1][RLEMarker] = std::min(cost[i + 1][RLEMarker], here + 2);
      }
      for (std::size_t k = 1; k <= 254 && i + k <= data.size() && data[i + k - 1] == p; ++k) {
        cost[i + k][RLEMarker] = std::min(cost[i + k][RLEMarker], here + 2);
      }
    }
  }
  std::size_t best = Far;
  for (const std::size_t c : cost[data.size()]) best = std::min(best, c);
  return best;
}

// Runs of a few bytes, the marker and 0 among them, of lengths around the
// limits of one item.
Bytes RunsOf(std::mt19937& rng, int runs) {
  const std::uint8_t bytes[] = {0, RLEMarker, 'a', 'b'};
  const std::size_t lengths[] = {1, 2, 3, 4, 253, 254, 255, 256, 257, 509, 510, 511, 600};
  Bytes data;
  for (int r = 0; r < runs; ++r) {
    const std::uint8_t b = bytes[rng() % 4];
    data.insert(data.end(), rng() % 2 ? lengths[rng() % 13] : 1 + rng() % 6, b);
  }
  return data;
}

TEST(RLEEncoder, CodesAsShortAsTheFormatAllows) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    const Bytes data = RunsOf(rng, 1 + trial % 6);
    const Bytes coded = CompressRLEBytes(data);
    ASSERT_EQ(ExpandRLEBytes(coded), data) << "trial " << trial;
    ASSERT_EQ(coded.size(), ShortestCoding(data)) << "trial " << trial;
  }
}

TEST(RLEEncoder, Items) {
  struct Case {
    Bytes input, coded;
  };
  const Case cases[] = {
      {{}, {}},
      {{0x41, 0x41, 0x41, 0x41}, {0x41, 0x94, 0x04}},
      {{0x94}, {0x94, 0x00}},
      {{0x00, 0x00, 0x00}, {0x94, 0x04}},                                // the previous byte starts as 0
      {{0x41, 0x41, 0x94, 0x94, 0x94}, {0x41, 0x94, 0x02, 0x94, 0x04}},  // marker bytes after a marker item
  };
  for (const Case& c : cases) EXPECT_EQ(CompressRLEBytes(c.input), c.coded);
}

}  // namespace
