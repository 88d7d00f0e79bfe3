// The -lh5- decoder: LZSS over an 8,192-byte window, with literal bytes,
// match lengths and offsets sent in static canonical Huffman codes that every
// block transmits afresh.
#pragma once

#include <cstdint>

namespace InstCompress {

// Expands an -lh5- stream until ExpandedSize bytes are produced. Runs inside
// RunCodec: input through the engine's byte source, output to its sink.
void ExpandLH5(std::int32_t ExpandedSize);

}  // namespace InstCompress
