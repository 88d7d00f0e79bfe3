// The codec engine: one expansion at a time moves an entry's stored bytes from
// a source stream through a decoder into a destination stream. The decoders
// reach the single engine state, Codec, directly; the per-byte operations are
// inline and their slow paths (refill, flush) out of line.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "codec/exceptions.h"
#include "rtl/streams.h"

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

// Runs one expansion (Direction Expand) and returns the byte sum of what was
// written in Checksum. Compressing (Direction Compress), it codes CompressedSize
// bytes of Source with the encoder of Method in CodecEncoders, raises
// EUnableToCompress once the output would pass CompressedSize less the
// settings' CompressMargin, scrambles the output when Key is not 0, and
// returns the byte sum of the input. Raises ECodecBusy, touching nothing,
// while another run is under way.
void RunCodec(const TCodecSettings& Settings, rtl::TStream& Dest, rtl::TStream& Source, std::int32_t CompressedSize,
              std::int32_t ExpandedSize, std::uint8_t Method, std::int32_t& Checksum, TCodecDirection Direction,
              TSourceScrambling Scrambling);

// An encoder of the compress direction, given the settings' CompressLevel.
// It takes the input through ReadCodecByte or TakeCodecInput until the input
// ends and hands its coded form to WriteCodecByte or GiveCodedOutput.
using TCodecEncoder = void (*)(std::int32_t Level);

// The encoders by method code (cmRLE, cmLZH, cmLH5). A program that writes
// archives fills them in (RegisterCodecEncoders, codec/encode/encoders.h); the
// launcher leaves them empty and links none, so its compress direction
// raises "... compression disabled in this build".
extern TCodecEncoder CodecEncoders[cmLH5 + 1];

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

// Copies up to Count of the next input bytes to Buffer and returns how many;
// 0 with CodecInputEnded set when the input has ended. Bytes arrive as
// ReadCodecByte would hand them out, a refill (and its progress call) at a time.
std::int32_t TakeCodecInput(std::uint8_t* Buffer, std::int32_t Count);

// Hands the bytes from first to last to the sink as WriteCodecByte would,
// scrambling them when the output is scrambled.
void GiveCodedOutput(const std::uint8_t* first, const std::uint8_t* last);

// For decoders that produce into a history of their own: hands the bytes from
// first to last over the way WriteCodecByte takes them one at a time, flushing
// where it would flush. Expanding only: nothing is scrambled.
void GiveCodecOutput(const std::uint8_t* first, const std::uint8_t* last);

}  // namespace InstCompress
