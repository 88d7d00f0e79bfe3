#include "codec/encode/encoders.h"

#include "codec/encode/levels.h"
#include "codec/encode/lh5_encoder.h"
#include "codec/encode/lzhuf_encoder.h"
#include "codec/encode/rle_encoder.h"
#include "codec/engine.h"

namespace InstCompress {
namespace {

// Calls Encoder with the settings' level brought to MinLevel..MaxLevel, 0 to
// the default.
template <void (*Encoder)(std::int32_t)>
void AtLevel(std::int32_t Level) {
  Encoder(ClampLevel(Level));
}

}  // namespace

void RegisterCodecEncoders() {
  CodecEncoders[cmRLE] = AtLevel<CompressRLE>;
  CodecEncoders[cmLZH] = AtLevel<CompressLZHUF>;
  CodecEncoders[cmLH5] = AtLevel<CompressLH5>;
}

}  // namespace InstCompress
