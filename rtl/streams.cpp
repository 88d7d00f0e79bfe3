/*
 * Builds the exact transfers, the size query and the copy on the virtual Read, Write and Seek, and
 * implements the memory stream on a byte vector. CopyFrom passes data through one heap block of
 * limited size, so a short transfer at either end raises and leaves the chunks already copied in
 * place. The memory stream reads and writes at one shared position, which Seek does not limit to
 * the stream's size.
 */
#include "rtl/streams.h"

#include <algorithm>
#include <cstring>

#include "rtl/exceptions.h"
#include "rtl/memory.h"

namespace rtl {
namespace {

constexpr std::int32_t CopyChunkSize = 1 << 20;

// A heap block released on every way out.
class TBlock {
 public:
  explicit TBlock(std::size_t size) : FData(static_cast<std::uint8_t*>(GetMem(size))) {}
  ~TBlock() { FreeMem(FData); }
  TBlock(const TBlock&) = delete;
  TBlock& operator=(const TBlock&) = delete;
  std::uint8_t* Data() const { return FData; }

 private:
  std::uint8_t* FData;
};

}  // namespace

std::int64_t TStream::Size() {
  // The size is found by seeking to the end, so the old position is noted first and restored
  // after.
  const std::int64_t position = Seek(0, TSeekOrigin::soCurrent);
  const std::int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, std::int32_t count) {
  if (count != 0 && Read(buffer, count) != count) RaiseReadError();
}

void TStream::WriteBuffer(const void* buffer, std::int32_t count) {
  if (count != 0 && Write(buffer, count) != count) RaiseWriteError();
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  const std::int64_t total = count;
  // At least one byte is asked for because malloc may return null for size 0, which GetMem would
  // report as out of memory; an empty source gets here with count 0.
  TBlock block(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(count, 1), CopyChunkSize)));
  while (count > 0) {
    const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(count, CopyChunkSize));
    source.ReadBuffer(block.Data(), chunk);
    WriteBuffer(block.Data(), chunk);
    count -= chunk;
  }
  return total;
}

std::int32_t TMemoryStream::Read(void* buffer, std::int32_t count) {
  const std::int64_t available = Size() - FPosition;
  if (count <= 0 || available <= 0) return 0;
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, available));
  std::memcpy(buffer, FBytes.data() + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

std::int32_t TMemoryStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0 || FPosition < 0) return 0;
  const auto end = static_cast<std::size_t>(FPosition + count);
  // A write beyond the end fills the gap with zeros: 2 bytes at position 10 of a 4-byte stream
  // resize it to 12.
  if (end > FBytes.size()) FBytes.resize(end);
  std::memcpy(FBytes.data() + FPosition, buffer, static_cast<std::size_t>(count));
  FPosition += count;
  return count;
}

std::int64_t SeekTarget(std::int64_t position, std::int64_t size, std::int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: return offset;
    case TSeekOrigin::soCurrent: return position + offset;
    case TSeekOrigin::soEnd: return size + offset;
  }
  return position;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  FPosition = SeekTarget(FPosition, Size(), offset, origin);
  return FPosition;
}

}  // namespace rtl
