// The payload locator: finds the offset of the first payload block inside the
// launcher's own file by the marker constant that the build step patches.
//
// A finished launcher file is the launcher image followed by payload blocks,
// each a 32-bit little-endian byte count and that many bytes of one archive.
// The image holds PayloadMarker exactly once: the 8 characters "KVR_SIZE" and
// the offset P of the first block, 32-bit little-endian, read as signed. In an
// image not patched yet, byte 8 of the marker is "X".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Setup {

inline constexpr std::size_t PayloadMarkerTextLength = 8;
inline constexpr std::size_t PayloadMarkerSize = PayloadMarkerTextLength + 4;
// Byte 8 of an unpatched marker.
inline constexpr std::uint8_t PayloadPlaceholder = 'X';

// Volatile, so that its bytes stay in the image once and are read from there.
extern const volatile std::uint8_t PayloadMarker[PayloadMarkerSize];

// The search text: the first 8 characters of PayloadMarker, read at run time.
std::array<char, PayloadMarkerTextLength> PayloadMarkerText();

// What the occurrence of the marker that decides holds: none (no occurrence,
// or one cut short by the end of the file), the placeholder, or a value. A 0
// is passed over for a later occurrence; when none follows, it is the value.
struct TPayloadMarker {
  enum class TState { Absent, Unpatched, Patched };
  TState State = TState::Absent;
  std::int32_t Value = 0;  // when Patched
  std::int64_t FileSize = 0;

  // The value is a payload offset: 0 < Value < FileSize.
  bool PointsIntoFile() const { return State == TState::Patched && Value > 0 && Value < FileSize; }
};

// Reads the marker of the file. EFOpenError when it cannot be opened.
TPayloadMarker ReadPayloadMarker(const std::string& FileName);

// The offset P of the first payload block (0 < P < file size), 0 when there is
// none, or a negative number when the stored value is negative. Every result
// of 0 or below means no payload. EFOpenError when the file cannot be opened.
std::int32_t FindPayloadOffset(const std::string& FileName);

}  // namespace Setup
