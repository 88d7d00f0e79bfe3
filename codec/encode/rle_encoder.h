#pragma once

#include <cstdint>

namespace InstCompress {

// Codes the engine's input as marker-byte run-length data that ExpandRLE
// turns back into it, in as few bytes as the format allows. Level is ignored.
void CompressRLE(std::int32_t Level);

}  // namespace InstCompress
