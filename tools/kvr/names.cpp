#include "tools/kvr/names.h"

#include <iconv.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>

#include "tools/kvr/commands.h"

namespace kvr {
namespace {

// Holds an iconv conversion for one call.
class TConversion {
 public:
  TConversion(const std::string& To, const std::string& From) : FHandle(::iconv_open(To.c_str(), From.c_str())) {}
  ~TConversion() {
    if (Valid()) ::iconv_close(FHandle);
  }
  TConversion(const TConversion&) = delete;
  TConversion& operator=(const TConversion&) = delete;

  bool Valid() const { return FHandle != reinterpret_cast<iconv_t>(-1); }
  iconv_t Handle() const { return FHandle; }

 private:
  iconv_t FHandle;
};

void AppendCodePoint(std::string& To, std::uint32_t CodePoint) {
  if (CodePoint < 0x80) {
    To += static_cast<char>(CodePoint);
  } else {
    To += static_cast<char>(0xC0 | CodePoint >> 6);
    To += static_cast<char>(0x80 | (CodePoint & 0x3F));
  }
}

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

bool IsAscii(std::string_view Text) {
  return std::all_of(Text.begin(), Text.end(), [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
}

}  // namespace

TNameDecoder::TNameDecoder(const std::string& CodePage) : FCodePage(CodePage) {
  if (!TConversion("UTF-8", CodePage).Valid() || !TConversion(CodePage, "UTF-8").Valid()) throw TUsageError("unknown code page " + CodePage);
  std::string ascii(128, '\0');
  for (std::size_t i = 0; i < ascii.size(); ++i) ascii[i] = static_cast<char>(i);
  std::string back;
  FAsciiAsItself = ToUtf8(ascii) == ascii && FromUtf8(ascii, back) && back == ascii;
}

// One byte at a time, as every code page kvr meets in names is a single-byte
// one; a multi-byte page still converts whole runs of what it accepts.
std::string TNameDecoder::ToUtf8(std::string_view Name) const {
  if (FAsciiAsItself && IsAscii(Name)) return std::string(Name);
  TConversion conversion("UTF-8", FCodePage);
  std::string out;
  out.reserve(Name.size() * 2);
  std::size_t at = 0;
  while (at < Name.size()) {
    char buffer[64];
    char* in = const_cast<char*>(Name.data() + at);
    std::size_t inLeft = Name.size() - at;
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t result = ::iconv(conversion.Handle(), &in, &inLeft, &outPtr, &outLeft);
    const int error = errno;
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    at = Name.size() - inLeft;
    if (result == static_cast<std::size_t>(-1) && error != E2BIG) {
      AppendCodePoint(out, static_cast<std::uint8_t>(Name[at]));
      ++at;
      ::iconv(conversion.Handle(), nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

bool TNameDecoder::FromUtf8(std::string_view Utf8Name, std::string& Name) const {
  if (FAsciiAsItself && IsAscii(Utf8Name)) {
    Name.assign(Utf8Name);
    return true;
  }
  TConversion conversion(FCodePage, "UTF-8");
  Name.assign(Utf8Name.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(Utf8Name.data());
  std::size_t inLeft = Utf8Name.size();
  char* out = Name.data();
  std::size_t outLeft = Name.size();
  if (::iconv(conversion.Handle(), &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1)) return false;
  if (::iconv(conversion.Handle(), nullptr, nullptr, &out, &outLeft) == static_cast<std::size_t>(-1)) return false;
  Name.resize(static_cast<std::size_t>(out - Name.data()));
  return true;
}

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
