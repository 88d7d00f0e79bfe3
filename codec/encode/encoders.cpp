#include "codec/encode/encoders.h"

#include <algorithm>

#include "codec/encode/lh5_encoder.h"
#include "codec/encode/lzhuf_encoder.h"
#include "codec/encode/rle_encoder.h"
#include "codec/engine.h"

namespace InstCompress {
namespace {

// The level an encoder is given when the settings' CompressLevel is 0.
constexpr std::int32_t DefaultCompressLevel = 6;

// Calls Encoder with the settings' level brought to 1 to 9.
template <void (*Encoder)(std::int32_t)>
void AtLevel(std::int32_t Level) {
  Encoder(Level == 0 ? DefaultCompressLevel : std::clamp<std::int32_t>(Level, 1, 9));
}

}  // namespace

void RegisterCodecEncoders() {
  CodecEncoders[cmRLE] = AtLevel<CompressRLE>;
  CodecEncoders[cmLZH] = AtLevel<CompressLZHUF>;
  CodecEncoders[cmLH5] = AtLevel<CompressLH5>;
}

}  // namespace InstCompress
