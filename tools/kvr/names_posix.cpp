// Names in code pages through iconv.
#include <iconv.h>

#include <cerrno>
#include <cstdint>

#include "tools/kvr/commands.h"
#include "tools/kvr/names.h"

namespace kvr {
namespace {

// Holds an iconv conversion for one call.
class TConversion {
 public:
  TConversion(const std::string& To, const std::string& From) : FHandle(::iconv_open(To.c_str(), From.c_str())) {}
  ~TConversion() {
    // A failed iconv_open gives no handle to close.
    if (Valid()) ::iconv_close(FHandle);
  }
  // A copy would close the same handle a second time.
  TConversion(const TConversion&) = delete;
  TConversion& operator=(const TConversion&) = delete;

  bool Valid() const { return FHandle != reinterpret_cast<iconv_t>(-1); }
  iconv_t Handle() const { return FHandle; }

 private:
  iconv_t FHandle;
};

}  // namespace

TNameDecoder::TNameDecoder(const std::string& CodePage) : FCodePage(CodePageName(CodePage)) {
  // Both directions are tried here because ToUtf8 and FromUtf8 open their own conversions without
  // checking them.
  if (!TConversion("UTF-8", FCodePage).Valid() || !TConversion(FCodePage, "UTF-8").Valid()) {
    throw TUsageError("unknown code page " + CodePage + "; code pages: " + KnownCodePages);
  }
  NoteAsciiAsItself();
}

// Whole runs of what the code page accepts, and a byte it does not take as
// the code point of the same value.
std::string TNameDecoder::ToUtf8(std::string_view Name, bool* Exact) const {
  if (Exact != nullptr) *Exact = true;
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
    // Read before the append below, which may allocate and change errno.
    const int error = errno;
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    // iconv has moved past what it converted, so after a failure this is the offending byte.
    at = Name.size() - inLeft;
    // E2BIG only means that the 64-byte buffer is full, and the next pass goes on from there.
    // Other errors use up one byte: in CP932 a name ending in a lone lead byte 0x83 gets U+0083,
    // and the loop ends.
    if (result == static_cast<std::size_t>(-1) && error != E2BIG) {
      if (Exact != nullptr) *Exact = false;
      AppendByteAsCodePoint(out, static_cast<std::uint8_t>(Name[at]));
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
  // Room for the whole result in one call: 3 bytes of UTF-8 get 20. Too little would count as a
  // failure below.
  Name.assign(Utf8Name.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(Utf8Name.data());
  std::size_t inLeft = Utf8Name.size();
  char* out = Name.data();
  std::size_t outLeft = Name.size();
  // On false, Name is left with filler or a partial result, so callers must not use it.
  if (::iconv(conversion.Handle(), &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1)) return false;
  // Without input, iconv writes out whatever the conversion still holds back.
  if (::iconv(conversion.Handle(), nullptr, nullptr, &out, &outLeft) == static_cast<std::size_t>(-1)) return false;
  Name.resize(static_cast<std::size_t>(out - Name.data()));
  return true;
}

}  // namespace kvr
