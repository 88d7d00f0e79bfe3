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

// What the value behind one occurrence of the marker text decides.
enum class TVerdict { NoPayload, Offset, PassOver };

// Reads the value at ValueAt from the file itself, so that a value crossing
// the end of the chunk in memory is read whole.
TVerdict JudgeValue(rtl::TStream& File, std::int64_t ValueAt, std::int32_t& Value) {
  std::uint8_t bytes[4];
  if (File.Seek(ValueAt, rtl::TSeekOrigin::soBeginning) != ValueAt || File.Read(bytes, 4) < 4) {
    return TVerdict::NoPayload;
  }
  if (bytes[0] == PayloadPlaceholder) return TVerdict::NoPayload;
  Value = LittleEndian32(bytes);
  if (Value >= File.Size()) return TVerdict::NoPayload;
  return Value != 0 ? TVerdict::Offset : TVerdict::PassOver;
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
std::int32_t FindPayloadOffset(const std::string& FileName) {
  const auto marker = PayloadMarkerText();
  const std::string_view text(marker.data(), marker.size());
  rtl::TFileStream file(FileName, rtl::fmOpenRead | rtl::fmShareDenyNone);
  TChunk chunk;
  std::int64_t chunkStart = 0;
  std::int32_t count = ReadChunk(file, chunkStart, chunk);
  while (count > TextLength) {
    const std::size_t hit = std::string_view(chunk.data(), static_cast<std::size_t>(count)).find(text);
    if (hit == std::string_view::npos) {
      chunkStart += count - TextLength;
    } else {
      const std::int64_t at = chunkStart + static_cast<std::int64_t>(hit);
      std::int32_t value = 0;
      switch (JudgeValue(file, at + TextLength, value)) {
        case TVerdict::NoPayload: return 0;
        case TVerdict::Offset: return value;
        case TVerdict::PassOver: chunkStart = at + 4; break;
      }
    }
    count = ReadChunk(file, chunkStart, chunk);
  }
  return 0;
}

}  // namespace Setup
