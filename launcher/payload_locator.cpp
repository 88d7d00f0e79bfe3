#include "launcher/payload_locator.h"

#include <string_view>

#include "rtl/streams.h"

namespace Setup {

// Kept by the linker even when nothing else in the image refers to it.
__attribute__((used)) const volatile std::uint8_t PayloadMarker[PayloadMarkerSize] = {
    'K', 'V', 'R', '_', 'S', 'I', 'Z', 'E', PayloadPlaceholder, 0, 0, 0};

namespace {

constexpr std::int32_t ChunkSize = 16384;
constexpr auto TextLength = static_cast<std::int32_t>(PayloadMarkerTextLength);

using TChunk = std::array<char, ChunkSize>;

// A failed read or seek counts as a read of 0 bytes.
std::int32_t ReadChunk(rtl::TStream& File, std::int64_t At, TChunk& Chunk) {
  if (File.Seek(At, rtl::TSeekOrigin::soBeginning) != At) return 0;
  return File.Read(Chunk.data(), ChunkSize);
}

std::int32_t LittleEndian32(const std::uint8_t (&Bytes)[4]) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(Bytes[0]) | static_cast<std::uint32_t>(Bytes[1]) << 8 |
                                   static_cast<std::uint32_t>(Bytes[2]) << 16 |
                                   static_cast<std::uint32_t>(Bytes[3]) << 24);
}

// The marker that the value at ValueAt makes. It is read from the file
// itself, so that a value crossing the end of the chunk in memory is read whole.
void ReadValue(rtl::TStream& File, std::int64_t ValueAt, TPayloadMarker& Marker) {
  std::uint8_t bytes[4];
  if (File.Seek(ValueAt, rtl::TSeekOrigin::soBeginning) != ValueAt || File.Read(bytes, 4) < 4) {
    Marker.State = TPayloadMarker::TState::Absent;
  } else if (bytes[0] == PayloadPlaceholder) {
    Marker.State = TPayloadMarker::TState::Unpatched;
  } else {
    Marker.State = TPayloadMarker::TState::Patched;
    Marker.Value = LittleEndian32(bytes);
  }
}

bool PassedOver(const TPayloadMarker& Marker) {
  return Marker.State == TPayloadMarker::TState::Patched && Marker.Value == 0;
}

}  // namespace

std::array<char, PayloadMarkerTextLength> PayloadMarkerText() {
  std::array<char, PayloadMarkerTextLength> text;
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(PayloadMarker[i]);
  return text;
}

// Reads the file in chunks that overlap by the length of the marker text, so
// an occurrence crossing a chunk boundary lies whole in the next chunk. The
// first decisive occurrence ends the scan; one holding 0 is passed over and
// the scan resumes 4 bytes into it (the text cannot recur within those).
TPayloadMarker ReadPayloadMarker(const std::string& FileName) {
  const auto text = PayloadMarkerText();
  const std::string_view wanted(text.data(), text.size());
  rtl::TFileStream file(FileName, rtl::fmOpenRead | rtl::fmShareDenyNone);
  TPayloadMarker marker;
  marker.FileSize = file.Size();
  TChunk chunk;
  std::int64_t chunkStart = 0;
  std::int32_t count = ReadChunk(file, chunkStart, chunk);
  while (count > TextLength) {
    const std::size_t hit = std::string_view(chunk.data(), static_cast<std::size_t>(count)).find(wanted);
    if (hit == std::string_view::npos) {
      chunkStart += count - TextLength;
    } else {
      const std::int64_t at = chunkStart + static_cast<std::int64_t>(hit);
      ReadValue(file, at + TextLength, marker);
      if (!PassedOver(marker)) return marker;
      chunkStart = at + 4;
    }
    count = ReadChunk(file, chunkStart, chunk);
  }
  return marker;
}

std::int32_t FindPayloadOffset(const std::string& FileName) {
  const TPayloadMarker marker = ReadPayloadMarker(FileName);
  const bool patched = marker.State == TPayloadMarker::TState::Patched;
  return patched && marker.Value < marker.FileSize ? marker.Value : 0;
}

}  // namespace Setup
