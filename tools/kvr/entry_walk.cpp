#include "tools/kvr/entry_walk.h"

#include <cstdio>

namespace kvr {

std::string MethodName(std::uint8_t Method) {
  if (Method < InstCompress::CompressIDTable.size()) return InstCompress::CompressIDTable[Method];
  return "#" + std::to_string(Method);
}

std::string FormatDosDateTime(std::uint32_t FileDate) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", (FileDate >> 25) + 1980, (FileDate >> 21) & 15,
                (FileDate >> 16) & 31, (FileDate >> 11) & 31, (FileDate >> 5) & 63, (FileDate & 31) * 2);
  return text;
}

}  // namespace kvr
