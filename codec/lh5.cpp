#include "codec/lh5.h"

namespace InstCompress {

void ExpandLH5(std::int32_t) {}

}  // namespace InstCompress
