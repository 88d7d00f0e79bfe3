#include "codec/lzhuf.h"

namespace InstCompress {

void ExpandLZHUF(std::int32_t) {}

}  // namespace InstCompress
