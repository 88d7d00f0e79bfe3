// The -lh5- encoder: LZSS over an 8,192-byte window, matches of 3 to 256
// bytes, blocks of static canonical Huffman codes, the stream that ExpandLH5
// reads.
//
// Levels 1 to 9 trade speed for size: 1 to 3 take the longest match found at
// each position (greedy), 4 to 8 hold a match back while the next position
// offers a longer one (lazy), searching deeper as the level rises, and 9
// chooses the parse of least cost by the code lengths of a previous pass.
// Block ends are placed where they make the output smallest.
//
// The input is cut into segments of SegmentSize bytes, each coded with the
// window's worth of input before it for history, on as many threads as there
// are processors; their blocks are joined bit to bit into one stream. The
// stream is the same whatever the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/encode/lh5_segment.h"

namespace InstCompress {

// Where an encoder's output goes. Put is called only on the thread that calls
// the encoder's Write and Finish.
class TEncodedSink {
 public:
  virtual ~TEncodedSink() = default;
  virtual void Put(const std::uint8_t* Data, std::size_t Size) = 0;
};

class TLH5Encoder {
 public:
  static constexpr std::size_t SegmentSize = std::size_t{1} << 20;

  // Threads: how many segments may be coded at once; 0 means one per processor.
  TLH5Encoder(int Level, TEncodedSink& Sink, unsigned Threads = 0);
  ~TLH5Encoder();
  TLH5Encoder(const TLH5Encoder&) = delete;
  TLH5Encoder& operator=(const TLH5Encoder&) = delete;

  void Write(const std::uint8_t* Data, std::size_t Size);
  // Codes what is left and gives the sink the rest of the stream, its last
  // byte filled up with zero bits. No Write may follow.
  void Finish();

 private:
  class TWorkers;

  void SubmitSegment(bool Last);

  int FLevel;
  TEncodedSink& FSink;
  std::unique_ptr<TWorkers> FWorkers;
  std::vector<std::uint8_t> FSegment;  // the history, then the segment's input so far
  std::size_t FPrimeSize = 0;
};

// The compress direction's encoder for cmLH5: codes the engine's input at
// Level (1 to 9) and hands the stream to the engine's output.
void CompressLH5(std::int32_t Level);

}  // namespace InstCompress
