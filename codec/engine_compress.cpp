// The engine's bulk byte operations for encoders. They live apart from the
// engine so that a program without encoders does not link them.
#include <algorithm>
#include <cstring>

#include "codec/engine.h"

namespace InstCompress {

std::int32_t TakeCodecInput(std::uint8_t* Buffer, std::int32_t Count) {
  if (Count <= 0) return 0;
  std::int32_t taken = 0;
  if (Codec.InPos == Codec.InEnd) {
    // A refill hands out its chunk's first byte itself.
    Buffer[taken++] = RefillCodecInput();
    if (Codec.CodecInputEnded) return 0;
  }
  const auto n = std::min<std::int32_t>(Count - taken, static_cast<std::int32_t>(Codec.InEnd - Codec.InPos));
  std::memcpy(Buffer + taken, Codec.InPos, static_cast<std::size_t>(n));
  Codec.InPos += n;
  return taken + n;
}

void GiveCodedOutput(const std::uint8_t* first, const std::uint8_t* last) {
  if (!Codec.ScrambleOutput) return GiveCodecOutput(first, last);
  for (; first != last; ++first) WriteCodecByte(*first);
}

}  // namespace InstCompress
