// The encoders' bit writer: fields go out most significant bit first, bytes
// are filled from their top bit down (the order of the LH5 and LZHUF streams).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace InstCompress {

// A finished run of bits: whole bytes, the last one padded with zero bits.
struct TBitString {
  std::vector<std::uint8_t> Bytes;
  std::uint64_t BitCount = 0;
};

class TBitWriter {
 public:
  // Appends the low Bits bits of Value (Bits at most 32; the higher bits of
  // Value must be 0).
  void Put(std::uint32_t Value, unsigned Bits) {
    FAcc = FAcc << Bits | Value;
    FCount += Bits;
    if (FCount >= 32) {
      FCount -= 32;
      const auto word = static_cast<std::uint32_t>(FAcc >> FCount);
      const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                                     static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
      FBytes.insert(FBytes.end(), bytes, bytes + 4);
    }
  }

  // Appends the bits of a finished string.
  void Append(const TBitString& Bits) {
    const std::uint64_t whole = Bits.BitCount / 32;
    const std::uint8_t* p = Bits.Bytes.data();
    for (std::uint64_t i = 0; i < whole; ++i, p += 4)
      Put(static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
              static_cast<std::uint32_t>(p[2]) << 8 | p[3],
          32);
    for (unsigned rest = static_cast<unsigned>(Bits.BitCount % 32); rest != 0;) {
      const unsigned n = rest < 8 ? rest : 8;
      Put(static_cast<std::uint32_t>(*p++) >> (8 - n), n);
      rest -= n;
    }
  }

  std::uint64_t BitCount() const { return FBytes.size() * 8 + FCount; }

  // Moves the whole bytes written so far out, keeping the bits of a partial byte.
  std::vector<std::uint8_t> TakeWholeBytes() {
    while (FCount >= 8) {
      FCount -= 8;
      FBytes.push_back(static_cast<std::uint8_t>(FAcc >> FCount));
    }
    std::vector<std::uint8_t> out;
    out.swap(FBytes);
    return out;
  }

  // The bits written, the last byte padded with zero bits; the writer is left empty.
  TBitString Finish() {
    TBitString out;
    out.BitCount = BitCount();
    const unsigned pad = (8 - FCount % 8) % 8;
    Put(0, pad);
    out.Bytes = TakeWholeBytes();
    FAcc = 0;
    FCount = 0;
    return out;
  }

 private:
  std::vector<std::uint8_t> FBytes;
  std::uint64_t FAcc = 0;
  unsigned FCount = 0;  // bits of FAcc not yet in FBytes, at its bottom
};

}  // namespace InstCompress
