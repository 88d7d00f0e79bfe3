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

// The offset P of the first payload block (0 < P < file size), 0 when there is
// none, or a negative number when the stored value is negative. Every result
// of 0 or below means no payload. EFOpenError when the file cannot be opened.
std::int32_t FindPayloadOffset(const std::string& FileName);

}  // namespace Setup
