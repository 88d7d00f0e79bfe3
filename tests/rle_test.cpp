// The run-length decoder's items, driven through the engine.
#include <gtest/gtest.h>

#include "codec/engine.h"
#include "support/archive_writer.h"

namespace {

using namespace InstCompress;
using testing_support::Bytes;

Bytes ExpandRLEBytes(const Bytes& input) {
  TCodecSettings c;
  rtl::TMemoryStream source(input), dest;
  std::int32_t checksum = 0;
  RunCodec(c, dest, source, static_cast<std::int32_t>(input.size()), 0, cmRLE, checksum, TCodecDirection::Expand,
           TSourceScrambling::None);
  return dest.Bytes();
}

TEST(RLE, Items) {
  struct Case {
    Bytes input, output;
  };
  // The marker is 0x94, and a count c after it stands for c - 1 more of the previous byte, so 0x05
  // after one 0x41 gives five in all. After a marker item the previous byte is the marker itself:
  // the second 0x94 0x03 yields two 0x94. A marker with no count behind it comes out as a plain
  // byte.
  const Case cases[] = {
      {{}, {}},
      {{0x41, 0x94, 0x00}, {0x41, 0x94}},
      {{0x41, 0x94, 0x05}, {0x41, 0x41, 0x41, 0x41, 0x41}},
      {{0x41, 0x94, 0x01}, {0x41}},
      {{0x41, 0x94, 0x03, 0x94, 0x03}, {0x41, 0x41, 0x41, 0x94, 0x94}},
      {{0x94, 0x04}, {0x00, 0x00, 0x00}},
      {{0x41, 0x94}, {0x41, 0x94}},
      {{0x41, 0x94, 0x00, 0x94, 0x02}, {0x41, 0x94, 0x94}},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandRLEBytes(c.input), c.output);
}

TEST(RLE, LongRunAcrossOutputBuffers) {
  Bytes input = {0x7A};
  // Each round adds 255 bytes: count 0xFF repeats the previous byte 254 times and the literal 0x7A
  // adds one. The literal also makes 0x7A the previous byte again; without it the next item would
  // repeat the marker.
  for (int i = 0; i < 100; ++i) input.insert(input.end(), {0x94, 0xFF, 0x7A});
  const Bytes out = ExpandRLEBytes(input);
  EXPECT_EQ(out, Bytes(1 + 100 * 255, 0x7A));
}

}  // namespace
