// Payload blocks of a launcher file, read the one way that the launcher stages
// them and that kvr inspects and tests them.
//
// Behind the launcher image, at the payload offset P, come payload blocks: a
// 32-bit little-endian byte count and that many bytes of one archive, block
// after block to the end of the payload. A signed file carries its
// certificate table behind the payload, so the payload ends where that table
// starts (after the alignment padding that signing puts before it).
#pragma once

#include <cstdint>

#include "rtl/streams.h"

namespace Setup {

// Size fields from here up are refused: the copy counts bytes as a signed
// 32-bit number.
inline constexpr std::uint32_t PayloadSizeLimit = 0x80000000u;

struct TPayloadBlock {
  std::int64_t Offset = 0;      // where the size field starts
  std::uint32_t SizeField = 0;  // bytes of the field beyond the end of the file read as 0
  std::int32_t FieldBytes = 0;  // how many of the field's 4 bytes the file holds
  // The bytes the launcher stages: the SizeField bytes behind the field or,
  // for a field of 0, the whole file from its first byte.
  std::int64_t ArchiveOffset = 0;
  std::int64_t ArchiveSize = 0;
  std::int64_t End = 0;  // where the next block's size field would start

  bool WholeFile() const { return SizeField == 0 && FieldBytes > 0; }
  bool InRange() const { return SizeField < PayloadSizeLimit; }
  // The field is whole, in range, and its archive ends at or before PayloadEnd.
  bool FitsBefore(std::int64_t PayloadEnd) const {
    return FieldBytes == 4 && InRange() && ArchiveOffset + ArchiveSize <= PayloadEnd;
  }
};

// Reads the size field of the block at Offset; a failed read counts as a read
// of 0 bytes.
TPayloadBlock ReadPayloadBlock(rtl::TStream& File, std::int64_t Offset);

// Where the payload ends in File: the start of its certificate table when File
// is a signed PE image whose table closes the file, else the file's size.
std::int64_t FindPayloadEnd(rtl::TStream& File);

}  // namespace Setup
