// The history of the LH5 and LZHUF decoders, and their match copy.
//
// Both formats copy matches from a window of the last bytes produced (a ring
// of 8,192 or 4,096 bytes). Here the ring is kept as a straight buffer: the
// last window of bytes before the write position, then room that output is
// decoded into. A ring position counted back from the write position is then
// a plain offset back, and neither the copy nor the write position wraps.
// When the room is used up, the last window of bytes moves back to the start
// (Slide); that costs one 8 or 4 KiB move per room of output.
//
// The bytes decoded since Given have not yet gone to the engine. The decoder
// hands them over (GiveUpTo) before every byte its reader asks of the engine,
// before anything that may raise, and at a slide, so that the engine sees its
// reads and writes in the order of a decoder that writes every byte as it
// makes it.
#pragma once

#include <cstdint>
#include <cstring>

#include "codec/engine.h"

namespace InstCompress {

// CopyMatch may write this many bytes past the end of a match.
inline constexpr unsigned MatchCopyOverrun = 15;

// Copies Length bytes (1 or more) from Distance bytes back (1 or more). A
// source closer than the length repeats the bytes the copy itself makes, as
// a byte-by-byte copy does. Distance 1, a run of one byte, is stored eight
// bytes at a time. From 8 bytes back, 8-byte moves read only bytes already in
// place, and the first 16 bytes go without a loop test, as most matches are
// short. From 2 to 7 bytes back, the first 8 bytes are four single bytes and
// a 4-byte move from the earliest place where the pattern is in place again;
// after them the source is the smallest multiple of the distance that is 8 or
// more bytes back, so the rest goes by 8-byte moves too (as zstd's decoder).
inline void CopyMatch(std::uint8_t* Dest, unsigned Distance, unsigned Length) {
  const std::uint8_t* src = Dest - Distance;
  std::uint8_t* const end = Dest + Length;
  if (Distance >= 8) {
    std::memcpy(Dest, src, 8);
    std::memcpy(Dest + 8, src + 8, 8);
    for (Dest += 16, src += 16; Dest < end; Dest += 8, src += 8) std::memcpy(Dest, src, 8);
  } else if (Distance == 1) {
    const std::uint64_t run = 0x0101010101010101u * *src;
    for (; Dest < end; Dest += 8) std::memcpy(Dest, &run, 8);
  } else {
    // By distance: where the 4-byte move reads, from src; and the smallest
    // multiple of the distance that is 8 or more.
    static constexpr std::uint8_t PatternAgain[8] = {0, 0, 2, 1, 4, 4, 4, 4};
    static constexpr std::uint8_t PatternStride[8] = {0, 0, 8, 9, 8, 10, 12, 14};
    Dest[0] = src[0];
    Dest[1] = src[1];
    Dest[2] = src[2];
    Dest[3] = src[3];
    std::memcpy(Dest + 4, src + PatternAgain[Distance], 4);
    Dest += 8;
    for (src = Dest - PatternStride[Distance]; Dest < end; Dest += 8, src += 8) std::memcpy(Dest, src, 8);
  }
}

// The buffer size for a window of Window bytes, Room bytes to decode into,
// and a last symbol of up to Overrun bytes that starts just below the end of
// the room (its longest match plus the copy's overrun).
constexpr std::size_t HistoryBufferSize(std::size_t Window, std::size_t Room, std::size_t Overrun) {
  return Window + Room + Overrun;
}

template <std::size_t Window>
struct TCodecHistory {
  std::uint8_t* Start = nullptr;  // the buffer; the first window is the ring's start
  const std::uint8_t* Given = nullptr;

  // Decoding starts after the first window.
  std::uint8_t* First() const { return Start + Window; }

  void Begin(std::uint8_t* Buffer) {
    Start = Buffer;
    Given = First();
  }

  // Hands the bytes decoded up to Out to the engine.
  void GiveUpTo(const std::uint8_t* Out) {
    GiveCodecOutput(Given, Out);
    Given = Out;
  }

  // Hands everything over and moves the last window of bytes to the start;
  // returns where decoding goes on.
  [[gnu::noinline]] std::uint8_t* Slide(std::uint8_t* Out) {
    GiveUpTo(Out);
    std::memmove(Start, Out - Window, Window);
    Given = First();
    return First();
  }
};

}  // namespace InstCompress
