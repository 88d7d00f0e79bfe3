/*
 * Both streams narrow the count and leave the transfer to the memory stream, so callers see
 * ordinary short reads and writes, not exceptions.
 */
#include "support/test_streams.h"

#include <algorithm>
#include <utility>

namespace testing_support {

TPiecewiseSource::TPiecewiseSource(std::vector<std::uint8_t> bytes, std::int32_t piece)
    : rtl::TMemoryStream(std::move(bytes)), FPiece(piece) {}

std::int32_t TPiecewiseSource::Read(void* buffer, std::int32_t count) {
  ++FReads;
  return rtl::TMemoryStream::Read(buffer, std::min(count, FPiece));
}

TFailingSink::TFailingSink(std::int64_t capacity) : FRoom(capacity) {}

std::int32_t TFailingSink::Write(const void* buffer, std::int32_t count) {
  if (FRefused) ++FWritesAfterRefusal;
  // With room for 5, writes of 3 and 4 take 3 and 2; the second counts as the refusal, and only
  // later writes are noted.
  const auto taken = static_cast<std::int32_t>(std::min<std::int64_t>(count, FRoom));
  FRoom -= taken;
  FRefused = FRefused || taken < count;
  return rtl::TMemoryStream::Write(buffer, taken);
}

}  // namespace testing_support
