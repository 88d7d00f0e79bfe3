#pragma once

#include <cstdint>

namespace InstCompress {

// Expands an -lh5- stream until ExpandedSize bytes are produced.
void ExpandLH5(std::int32_t ExpandedSize);

}  // namespace InstCompress
