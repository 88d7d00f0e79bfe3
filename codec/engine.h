// The codec engine: one expansion at a time moves an entry's stored bytes from
// a source stream through a decoder into a destination stream. The decoders
// reach the single engine state, Codec, directly; the per-byte operations are
// inline and their slow paths (refill, flush) out of line.
#pragma once

#include <cstdint>

#include "archive/inst_compress.h"

namespace InstCompress {

inline constexpr std::int32_t CodecBufferSize = 8192;

struct TCodecEngine {
  TShowProgressEvent ProgressHandler;
  bool CodecInputEnded;
  std::uint8_t* InBuffer;
  std::uint8_t* OutBuffer;
  std::uint8_t* InEnd;
  std::uint8_t* InPos;
  std::uint8_t* OutEnd;
  std::uint8_t* OutPos;
  rtl::TStream* SourceStream;
  rtl::TStream* DestStream;
  std::uint8_t RLEPrevious;
  std::int32_t RLECount;
  // InSum is brought up to date at each refill and at the end of a run;
  // OutSum at each write of OutBuffer. Neither is a per-byte chain.
  std::uint32_t InSum;
  std::uint32_t OutSum;
  std::int32_t InRemaining;
  std::int32_t InChunk;
  std::int32_t InDone;
  bool DescrambleInput;
  bool ScrambleOutput;
  std::uint8_t KeyBytes[4];
  std::int16_t KeyPos;
  std::int32_t OutBudget;
};

extern TCodecEngine Codec;

// Raised by RunCodec when an expansion is already running: the engine state
// exists once per process, so one expansion at a time, whether the second
// comes from a progress handler or from another thread.
RTL_DECLARE_EXCEPTION(ECodecBusy, rtl::Exception);

// Runs one expansion (Expanding true) and returns the byte sum of what was
// written in Checksum. The compress direction has no encoders. Raises
// ECodecBusy, touching nothing, while another run is under way.
void RunCodec(TKavraInstCompress& Component, rtl::TStream& Dest, rtl::TStream& Source, std::int32_t CompressedSize,
              std::int32_t ExpandedSize, std::uint8_t Method, std::int32_t& Checksum, bool Expanding,
              bool Descramble);

std::int32_t ProgressPercent(std::int32_t Done, std::int32_t Total);

// Bytes the run under way has produced and not yet written to the
// destination. With the destination's size, a progress handler learns how far
// the output has come.
std::int32_t CodecOutputPending();

// The next key-stream byte combined with b.
inline std::uint8_t ApplyKeyByte(std::uint8_t b) {
  const std::uint8_t result = b ^ Codec.KeyBytes[Codec.KeyPos];
  Codec.KeyPos = static_cast<std::int16_t>((Codec.KeyPos + 1) & 3);
  return result;
}

// Slow paths of the byte operations.
std::uint8_t RefillCodecInput();
void FlushCodecOutput();
[[noreturn]] void RaiseOutputBudgetUsedUp();

// The next input byte, or 0 with CodecInputEnded set when none can be had.
// Bytes of a scrambled entry are descrambled as each chunk arrives, so the
// buffer holds them ready to hand out.
inline std::uint8_t ReadCodecByte() {
  if (Codec.InPos != Codec.InEnd) [[likely]]
    return *Codec.InPos++;
  return RefillCodecInput();
}

inline void WriteCodecByte(std::uint8_t b) {
  if (Codec.OutBudget <= 0) [[unlikely]]
    RaiseOutputBudgetUsedUp();
  --Codec.OutBudget;
  if (Codec.OutPos == Codec.OutEnd) [[unlikely]]
    FlushCodecOutput();
  if (Codec.ScrambleOutput) [[unlikely]]
    b = ApplyKeyByte(b);
  *Codec.OutPos++ = b;
}

// For decoders that produce into a history of their own: hands the bytes from
// first to last over the way WriteCodecByte takes them one at a time, flushing
// where it would flush. Expanding only: nothing is scrambled.
void GiveCodecOutput(const std::uint8_t* first, const std::uint8_t* last);

}  // namespace InstCompress
