#include "rtl/system.h"

namespace rtl {
namespace {

constexpr char UpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperASCII(a[i]) != UpperASCII(b[i])) return false;
  }
  return true;
}

}  // namespace rtl
