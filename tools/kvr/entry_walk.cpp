#include "tools/kvr/entry_walk.h"

#include <cstdio>

namespace kvr {

std::string MethodName(std::uint8_t Method) {
  if (Method < InstCompress::CompressIDTable.size()) return InstCompress::CompressIDTable[Method];
  return "#" + std::to_string(Method);
}

std::string FormatDosDateTime(std::uint32_t FileDate, bool Iso) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u%c%02u:%02u:%02u", (FileDate >> 25) + 1980, (FileDate >> 21) & 15,
                (FileDate >> 16) & 31, Iso ? 'T' : ' ', (FileDate >> 11) & 31, (FileDate >> 5) & 63,
                (FileDate & 31) * 2);
  return text;
}

std::optional<std::time_t> DosDateTimeToTime(std::uint32_t FileDate) {
  std::tm t{};
  t.tm_year = static_cast<int>(FileDate >> 25) + 80;
  t.tm_mon = static_cast<int>((FileDate >> 21) & 15) - 1;
  t.tm_mday = static_cast<int>((FileDate >> 16) & 31);
  t.tm_hour = static_cast<int>((FileDate >> 11) & 31);
  t.tm_min = static_cast<int>((FileDate >> 5) & 63);
  t.tm_sec = static_cast<int>(FileDate & 31) * 2;
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday == 0 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59) {
    return std::nullopt;
  }
  t.tm_isdst = -1;
  return std::mktime(&t);
}

}  // namespace kvr
