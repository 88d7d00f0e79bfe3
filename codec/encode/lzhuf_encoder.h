#pragma once

#include <cstdint>

namespace InstCompress {

// Codes the engine's input as an LZHUF (-lh1-) stream that ExpandLZHUF turns
// back into it, given the input's size. Level 1 to 9: greedy matching with
// short searches at 1, lazy matching at 4 and 5, a priced parse from 6 on,
// with longer searches up to 9.
void CompressLZHUF(std::int32_t Level);

}  // namespace InstCompress
