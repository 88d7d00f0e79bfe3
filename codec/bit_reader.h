// The bit reader of the LH5 and LZHUF decoders.
//
// Both formats are read most significant bit first, and both are defined by
// a reader that holds a few bits and takes one more byte from the engine
// (ReadCodecByte) whenever it runs low: the format reader. The moment it
// takes the first byte past the end of the engine's input buffer is the
// moment the engine reads the source, reports progress (where the handler
// may cancel) and yields, so that moment is part of what a decoder does and
// must not move. The bytes inside the engine's buffer are another matter:
// when they are taken makes no difference to anyone.
//
// So the decoders read in two ways, on one window of bits:
// - in bulk, while the engine's buffer holds enough bytes for what the
//   decoder is about to read: eight bytes at a time straight from the buffer
//   (RefillBulk), with no test per byte;
// - exactly, near the end of the buffer and after the input ended: one byte
//   at a time (AppendByte, AppendCodecByte), asking the engine for a byte
//   only where the format reader would. Each decoder states its format
//   reader's rule where it reads exactly (the LH5 reader keeps 16 bits after
//   every read; the LZHUF reader takes one byte before a read that finds 8 or
//   fewer bits).
// At the end of a run the decoder gives back to the engine's buffer the whole
// bytes it took beyond those the format reader holds (BytesBeyond), so that
// the input sum and the source's position are those of the format reader.
//
// The end of the input (TInputEnd) also differs between the formats, and is
// applied in one place, AppendCodecByte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/engine.h"

namespace InstCompress {

// The window: the next unread bit is bit 63.
inline constexpr unsigned BitWindowBits = 64;
// The most bits the window holds; see RefillBulk for why not 64.
inline constexpr unsigned BitWindowMostBits = BitWindowBits - 1;
// The bytes of one bulk load, and the bits a bulk refill leaves at least.
inline constexpr unsigned BulkLoadBytes = 8;
inline constexpr unsigned BulkRefillLeast = BitWindowBits - 8;
// The most bits Peek and Take return at once.
inline constexpr unsigned PeekMostBits = 32;

// What a byte that the engine cannot give does to the format reader.
enum class TInputEnd {
  // LH5: once the engine reports the end, the reader asks for no further byte
  // and shifts in zeros; a cancelled refill ends the input for good.
  Final,
  // LZHUF: the reader asks for every byte; one that comes while the engine
  // reports the end counts as zero bits. After a cancelled refill the bytes
  // waiting in the engine's buffer thus read as zeros, and the refill after
  // them asks the progress handler again.
  WhileReported,
};

inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Whether RefillBulk may load at In, before End.
inline bool CanRefillBulk(const std::uint8_t* In, const std::uint8_t* End) {
  return End - In >= static_cast<std::ptrdiff_t>(BulkLoadBytes);
}

struct TBitReader {
  std::uint64_t Bits = 0;  // the next unread bit at bit 63
  // Valid bits in Bits, at most BitWindowMostBits. The bits below them are
  // zero or the bits of the stream that follow (a bulk load puts them
  // there), never anything else, so a bulk load may OR over them.
  std::uint32_t Count = 0;

  // The next n bits (0 to PeekMostBits) as a number, left in the window. The
  // shift is split in two so that n = 0 gives 0: a shift of a 64-bit value
  // by 64 is undefined (x86 would shift by 0 and return the whole window).
  unsigned Peek(unsigned n) const { return static_cast<unsigned>((Bits >> 1) >> (BitWindowMostBits - n)); }

  void Drop(unsigned n) {
    Bits <<= n;
    Count -= n;
  }

  unsigned Take(unsigned n) {
    const unsigned value = Peek(n);
    Drop(n);
    return value;
  }

  // Brings the window to BulkRefillLeast bits or more from the 8 bytes at In,
  // and advances In past the whole bytes taken.
  //
  // Why this is right: with Count = 8q + r (r < 8), the load is ORed in at
  // bit Count, and the 7 - q whole bytes that fit below bit 64 with at least
  // one bit to spare are taken: (63 - Count) >> 3 = 7 - q. The count becomes
  // 8q + r + 8 (7 - q) = 56 + r, which is Count | 56: taking those bytes sets
  // the count's bits 3 to 5, and leaves bits 0 to 2, the part of a byte, as
  // they are. The bits of the eighth byte (and of the part of the seventh
  // that did not fit) are the stream's next bits, so they may stay below the
  // count. The alternatives cost more: a loop of byte loads branches per
  // byte, and taking all eight bytes at Count 0 would make the next Count 64,
  // a shift by 64 in the next load. libdeflate's reader does the same.
  template <typename Byte>
  void RefillBulk(Byte*& In) {
    Bits |= LoadBigEndian64(In) >> Count;
    In += (BitWindowMostBits - Count) >> 3;
    Count |= BulkRefillLeast;
  }

  // Appends one byte at the count (at most BulkRefillLeast). Bits below the
  // count may hold bytes of a bulk load, which are cleared first: the byte
  // appended may be a zero in place of one of them.
  void AppendByte(std::uint8_t b) {
    Bits = (Bits & ~(~std::uint64_t{0} >> Count)) | std::uint64_t{b} << (BulkRefillLeast - Count);
    Count += 8;
  }

  // Appends the next byte of the engine, or zero bits where the input has
  // ended, by the format's rule. This is the one place a decoder's reader
  // calls ReadCodecByte, and where the engine may read the source.
  template <TInputEnd End>
  void AppendCodecByte() {
    std::uint8_t b = 0;
    if constexpr (End == TInputEnd::Final) {
      if (!Codec.CodecInputEnded) b = ReadCodecByte();
    } else {
      b = ReadCodecByte();
      if (Codec.CodecInputEnded) b = 0;
    }
    AppendByte(b);
  }

  // Whole bytes in the window beyond the Held bits that the format reader holds.
  std::uint32_t BytesBeyond(std::uint32_t Held) const { return (Count - Held) / 8; }
};

}  // namespace InstCompress
