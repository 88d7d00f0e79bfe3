// Run-length decoder. The data are items: a byte other than the marker stands
// for itself; the marker followed by a count c repeats the byte before it
// c - 1 times in all, or stands for one marker byte when c is 0. After each
// item the "previous" byte is the item's first byte, so a marker item that
// follows another repeats the marker, not the earlier run's byte.
#include "codec/rle.h"

#include "codec/engine.h"

namespace InstCompress {

void ExpandRLE() {
  for (;;) {
    const std::uint8_t b = ReadCodecByte();
    if (Codec.CodecInputEnded) return;
    if (b != RLEMarker) {
      WriteCodecByte(b);
    } else {
      Codec.RLECount = ReadCodecByte();
      if (Codec.RLECount == 0) {
        WriteCodecByte(RLEMarker);
      } else {
        for (--Codec.RLECount; Codec.RLECount > 0; --Codec.RLECount) WriteCodecByte(Codec.RLEPrevious);
      }
    }
    Codec.RLEPrevious = b;
  }
}

}  // namespace InstCompress
