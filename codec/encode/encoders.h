#pragma once

namespace InstCompress {

// Fills in the codec engine's CodecEncoders. Only programs that write
// archives call it, and only they link the encoders.
void RegisterCodecEncoders();

}  // namespace InstCompress
