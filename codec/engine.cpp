#include "codec/engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "codec/lh5.h"
#include "codec/lzhuf.h"
#include "codec/rle.h"
#include "rtl/memory.h"
#include "rtl/system.h"

namespace InstCompress {

TCodecEngine Codec;
TCodecEncoder CodecEncoders[cmLH5 + 1];

namespace {

// The bytes' sum, modulo 2^32. Rows of 16 bytes are added column by column
// into 16-bit lanes, which the compiler turns into a few vector operations a
// row; 257 rows of bytes up to 255 fit a lane, so the lanes go into the sum
// every 256 rows. The plain loop widened every byte to 32 bits first.
std::uint32_t ByteSum(const std::uint8_t* first, const std::uint8_t* last) {
  constexpr std::size_t Row = 16;
  constexpr std::size_t RowsPerFold = 256;
  std::uint32_t sum = 0;
  while (static_cast<std::size_t>(last - first) >= Row) {
    const std::size_t rows = std::min<std::size_t>(static_cast<std::size_t>(last - first) / Row, RowsPerFold);
    std::uint16_t lanes[Row] = {};
    for (std::size_t r = 0; r < rows; ++r, first += Row) {
      for (std::size_t i = 0; i < Row; ++i) lanes[i] = static_cast<std::uint16_t>(lanes[i] + first[i]);
    }
    for (const std::uint16_t lane : lanes) sum += lane;
  }
  for (; first != last; ++first) sum += *first;
  return sum;
}

void DescrambleChunk(std::uint8_t* first, const std::uint8_t* last) {
  for (; first != last; ++first) *first = ApplyKeyByte(*first);
}

// Bytes of the current chunk that were never handed out must not count in
// InSum, which was given the whole chunk when it arrived. They were already
// descrambled, so their stored values come back through the key stream.
void RemoveUnreadFromInSum() {
  std::uint32_t unread = 0;
  for (const std::uint8_t* p = Codec.InPos; p != Codec.InEnd; ++p) {
    std::uint8_t b = *p;
    if (Codec.DescrambleInput) b ^= Codec.KeyBytes[(Codec.KeyPos - (Codec.InEnd - p)) & 3];
    unread += b;
  }
  Codec.InSum -= unread;
}

void WriteOutBuffer() {
  Codec.OutSum += ByteSum(Codec.OutBuffer, Codec.OutPos);
  Codec.DestStream->WriteBuffer(Codec.OutBuffer, static_cast<std::int32_t>(Codec.OutPos - Codec.OutBuffer));
  Codec.OutPos = Codec.OutBuffer;
}

// One heap block of CodecBufferSize bytes.
struct TFreeCodecBuffer {
  void operator()(std::uint8_t* block) const { rtl::FreeMem(block); }
};
using TCodecBuffer = std::unique_ptr<std::uint8_t, TFreeCodecBuffer>;

TCodecBuffer AllocateCodecBuffer() { return TCodecBuffer(static_cast<std::uint8_t*>(rtl::GetMem(CodecBufferSize))); }

// Owns the two buffers for the length of one run. Each is a member of its
// own, so that the input buffer is released when the output buffer cannot be
// allocated.
class TCodecBuffers {
 public:
  TCodecBuffers() : FIn(AllocateCodecBuffer()), FOut(AllocateCodecBuffer()) {
    Codec.InBuffer = Codec.InEnd = Codec.InPos = FIn.get();
    Codec.OutBuffer = Codec.OutPos = FOut.get();
    Codec.OutEnd = Codec.OutBuffer + CodecBufferSize;
  }
  ~TCodecBuffers() {
    Codec.InBuffer = Codec.InEnd = Codec.InPos = nullptr;
    Codec.OutBuffer = Codec.OutEnd = Codec.OutPos = nullptr;
  }
  TCodecBuffers(const TCodecBuffers&) = delete;
  TCodecBuffers& operator=(const TCodecBuffers&) = delete;

 private:
  TCodecBuffer FIn;
  TCodecBuffer FOut;
};

// Set while a run holds the engine. The flag is taken with one atomic
// exchange before any engine variable is touched, so a refused run leaves the
// running one intact; it is released on every way out of the run.
std::atomic<bool> CodecRunning{false};

class TCodecRunGuard {
 public:
  TCodecRunGuard() {
    if (CodecRunning.exchange(true, std::memory_order_acquire))
      throw ECodecBusy("The codec engine is already running an expansion");
  }
  ~TCodecRunGuard() { CodecRunning.store(false, std::memory_order_release); }
  TCodecRunGuard(const TCodecRunGuard&) = delete;
  TCodecRunGuard& operator=(const TCodecRunGuard&) = delete;
};

void Expand(std::uint8_t Method, std::int32_t ExpandedSize) {
  switch (Method) {
    case cmRLE: ExpandRLE(); break;
    case cmLZH: ExpandLZHUF(ExpandedSize); break;
    case cmLH5: ExpandLH5(ExpandedSize); break;
    default: break;
  }
}

void Compress(std::uint8_t Method, std::int32_t Level) {
  if (Method <= cmLH5 && CodecEncoders[Method] != nullptr) return CodecEncoders[Method](Level);
  switch (Method) {
    case cmRLE: throw EUnrecognizedCompressionMethod("RLE compression disabled in this build");
    case cmLZH: throw EUnrecognizedCompressionMethod("LZH1 compression disabled in this build");
    case cmLH5: throw EUnrecognizedCompressionMethod("LZH5 compression disabled in this build");
    default: break;
  }
}

}  // namespace

std::int32_t ProgressPercent(std::int32_t Done, std::int32_t Total) {
  if (Total <= 100000) return Done * 100 / Total;
  return Done / (Total / 100);
}

std::int32_t CodecOutputPending() { return static_cast<std::int32_t>(Codec.OutPos - Codec.OutBuffer); }

std::uint8_t RefillCodecInput() {
  Codec.CodecInputEnded = true;
  if (Codec.InRemaining == 0) return 0;
  if (Codec.InChunk > Codec.InRemaining) Codec.InChunk = Codec.InRemaining;
  const std::int32_t n = Codec.SourceStream->Read(Codec.InBuffer, Codec.InChunk);
  if (n <= 0) return 0;
  Codec.InRemaining -= n;
  Codec.InPos = Codec.InBuffer;
  Codec.InEnd = Codec.InBuffer + n;
  Codec.InSum += ByteSum(Codec.InPos, Codec.InEnd);
  if (Codec.DescrambleInput) DescrambleChunk(Codec.InPos, Codec.InEnd);
  if (Codec.ProgressHandler) {
    Codec.InDone += n;
    std::int32_t percentage = ProgressPercent(Codec.InDone, Codec.InDone + Codec.InRemaining);
    Codec.ProgressHandler(percentage);
    if (percentage == -1) return 0;
  }
  rtl::GiveUpTimeSlice();
  Codec.CodecInputEnded = false;
  return *Codec.InPos++;
}

void FlushCodecOutput() {
  rtl::GiveUpTimeSlice();
  WriteOutBuffer();
}

void RaiseOutputBudgetUsedUp() { RaiseUnableToCompress(); }

// Where OutBuffer is empty and more than a buffer's worth of bytes follow,
// the next buffer would be written whole as the byte after it arrives: those
// bytes are written from where they lie instead, with the same yield before
// the write and the same sum, and the byte after them is taken as usual.
void GiveCodecOutput(const std::uint8_t* first, const std::uint8_t* last) {
  while (first != last) {
    if (Codec.OutBudget <= 0) RaiseOutputBudgetUsedUp();
    if (Codec.OutPos == Codec.OutEnd) FlushCodecOutput();
    if (Codec.OutPos == Codec.OutBuffer && last - first > CodecBufferSize && Codec.OutBudget > CodecBufferSize) {
      rtl::GiveUpTimeSlice();
      Codec.OutSum += ByteSum(first, first + CodecBufferSize);
      Codec.DestStream->WriteBuffer(first, CodecBufferSize);
      Codec.OutBudget -= CodecBufferSize;
      first += CodecBufferSize;
      continue;
    }
    // Room in OutBuffer, within the budget.
    const auto n = std::min({static_cast<std::int32_t>(Codec.OutEnd - Codec.OutPos), Codec.OutBudget,
                             static_cast<std::int32_t>(last - first)});
    std::memcpy(Codec.OutPos, first, static_cast<std::size_t>(n));
    Codec.OutPos += n;
    Codec.OutBudget -= n;
    first += n;
  }
}

void RunCodec(const TCodecSettings& Settings, rtl::TStream& Dest, rtl::TStream& Source, std::int32_t CompressedSize,
              std::int32_t ExpandedSize, std::uint8_t Method, std::int32_t& Checksum, TCodecDirection Direction,
              TSourceScrambling Scrambling) {
  const TCodecRunGuard running;
  const bool expanding = Direction == TCodecDirection::Expand;
  Codec.ProgressHandler = Settings.OnShowProgress;
  Codec.SourceStream = &Source;
  Codec.DestStream = &Dest;
  TCodecBuffers buffers;
  Codec.CodecInputEnded = false;
  Codec.RLEPrevious = 0;
  Codec.RLECount = 0;
  Codec.InRemaining = CompressedSize;
  Codec.InChunk = CodecBufferSize;
  Codec.InSum = Codec.OutSum = 0;
  Codec.InDone = 0;
  Codec.OutBudget = expanding ? 2147483647 : CompressedSize - Settings.CompressMargin;
  Codec.ScrambleOutput = !expanding && Settings.Key != 0;
  Codec.DescrambleInput = expanding && Settings.Key != 0 && Scrambling == TSourceScrambling::Scrambled;
  const auto key = static_cast<std::uint32_t>(Settings.Key);
  for (int i = 0; i < 4; ++i) Codec.KeyBytes[i] = static_cast<std::uint8_t>(key >> (8 * i));
  Codec.KeyPos = 0;

  if (expanding) {
    Expand(Method, ExpandedSize);
  } else {
    Compress(Method, Settings.CompressLevel);
  }
  RemoveUnreadFromInSum();
  Checksum = static_cast<std::int32_t>(expanding ? Codec.OutSum + ByteSum(Codec.OutBuffer, Codec.OutPos) : Codec.InSum);
  if (Codec.OutPos != Codec.OutBuffer) WriteOutBuffer();
}

}  // namespace InstCompress
