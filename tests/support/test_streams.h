// Streams that misbehave the way real sources and destinations do: a source
// that delivers in small pieces and a destination that fills up.
#pragma once

#include <cstdint>
#include <vector>

#include "rtl/streams.h"

namespace testing_support {

// A source that hands out at most Piece bytes a read, as a pipe or a slow
// file may, and counts the reads.
class TPiecewiseSource : public rtl::TMemoryStream {
 public:
  TPiecewiseSource(std::vector<std::uint8_t> bytes, std::int32_t piece);
  std::int32_t Read(void* buffer, std::int32_t count) override;

  int Reads() const { return FReads; }

 private:
  std::int32_t FPiece;
  int FReads = 0;
};

// A destination that takes Capacity bytes in all and then refuses, as a full
// disk does: a write takes what room is left and reports the count it took.
// Notes any write tried after a refusal.
class TFailingSink : public rtl::TMemoryStream {
 public:
  explicit TFailingSink(std::int64_t capacity = 0);
  std::int32_t Write(const void* buffer, std::int32_t count) override;

  int WritesAfterRefusal() const { return FWritesAfterRefusal; }

 private:
  std::int64_t FRoom;
  bool FRefused = false;
  int FWritesAfterRefusal = 0;
};

}  // namespace testing_support
