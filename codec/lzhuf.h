#pragma once

#include <cstdint>

namespace InstCompress {

// Expands an LZHUF stream until Count bytes are produced.
void ExpandLZHUF(std::int32_t Count);

}  // namespace InstCompress
