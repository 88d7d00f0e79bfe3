#include "tools/kvr/names.h"

#include <algorithm>
#include <cstdint>

namespace kvr {
namespace {

const char* NamedEscape(std::uint32_t CodePoint) {
  switch (CodePoint) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return nullptr;
  }
}

}  // namespace

std::string EscapeForText(std::string_view Utf8Name) {
  std::string out;
  out.reserve(Utf8Name.size());
  for (std::size_t i = 0; i < Utf8Name.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(Utf8Name[i]);
    // C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F.
    const bool c1 = byte == 0xC2 && i + 1 < Utf8Name.size() && static_cast<std::uint8_t>(Utf8Name[i + 1]) < 0xA0 &&
                    static_cast<std::uint8_t>(Utf8Name[i + 1]) >= 0x80;
    if (byte >= 0x20 && byte != 0x7F && !c1) {
      out += static_cast<char>(byte);
      continue;
    }
    if (const char* named = NamedEscape(byte)) {
      out += named;
      continue;
    }
    const int count = c1 ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const auto b = static_cast<std::uint8_t>(Utf8Name[i + static_cast<std::size_t>(k)]);
      out += '\\';
      out += static_cast<char>('0' + (b >> 6));
      out += static_cast<char>('0' + ((b >> 3) & 7));
      out += static_cast<char>('0' + (b & 7));
    }
    i += static_cast<std::size_t>(count - 1);
  }
  return out;
}

const char* UnsafeNameReason(std::string_view Name) {
  if (Name.empty()) return "empty name";
  if (Name.find('\0') != std::string_view::npos) return "NUL byte in the name";
  if (Name.find('/') != std::string_view::npos) return "slash in the name";
  if (Name.size() >= 2 && Name[1] == ':') return "drive letter";
  if (Name[0] == '\\') return "absolute name";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(Name.find('\\', start), Name.size());
    const std::string_view segment = Name.substr(start, end - start);
    if (segment.empty()) return "empty path segment";
    if (segment == "." || segment == "..") return "\".\" or \"..\" segment";
    if (end == Name.size()) return nullptr;
    start = end + 1;
  }
}

std::string ShownName(const TNameDecoder& Decoder, std::string_view Name) {
  return EscapeForText(Decoder.ToUtf8(Name));
}

}  // namespace kvr
