// The LZHUF decoder as published (Okumura and Yoshizaki's LZHUF, 1988),
// written plainly, over a plain model of the engine's byte source: the test
// oracle for the decoder in codec/, which reads ahead in bulk, walks the tree
// through tables and keeps a straight history. Nothing here is shared with it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace testing_support {

// How the engine hands out a stored stream: reads of at most ReadSize bytes
// (and at most 8,192), a progress call after every read that delivered bytes,
// which cancels when Cancels says so for its number (counting from 0).
struct TPlainInput {
  std::span<const std::uint8_t> Stored;
  std::int32_t ReadSize = 8192;
  std::function<bool(int Call)> Cancels;
};

struct TPlainRun {
  std::vector<std::uint8_t> Output;
  // Bytes written before each progress call, and the source's position at the end.
  std::vector<std::int64_t> WrittenAtProgress;
  std::int64_t SourceEnd = 0;
};

// Expands Count bytes of an LZHUF stream: literals and match lengths in one
// adaptive Huffman tree, match positions with a fixed code for their upper
// six bits, a 4,096-byte ring that starts as spaces.
TPlainRun PlainExpandLZHUF(const TPlainInput& Input, std::int32_t Count);

}  // namespace testing_support
