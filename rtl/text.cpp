#include "rtl/system.h"

namespace rtl {
namespace {

constexpr char UpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Kept out of line under link-time optimisation too: it is the point.
__attribute__((noinline)) std::string Concat(std::initializer_list<std::string_view> Parts) {
  std::size_t size = 0;
  for (const std::string_view part : Parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view part : Parts) text.append(part);
  return text;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperASCII(a[i]) != UpperASCII(b[i])) return false;
  }
  return true;
}

}  // namespace rtl
