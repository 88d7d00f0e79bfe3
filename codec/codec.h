// What the codec engine takes from its caller, in the engine's own terms: the
// method codes it dispatches on, the progress event it calls at each refill,
// and the settings of one run. The archive component fills the settings from
// its properties; tests and tools fill them directly.
#pragma once

#include <cstdint>
#include <functional>

namespace InstCompress {

// The method code of an archive entry; the engine runs cmRLE, cmLZH and cmLH5.
enum TCompressMethod : std::uint8_t { cmNone = 0, cmRLE = 1, cmLZH = 2, cmCustom = 3, cmLH5 = 4 };

// Called after each refill with the share of the input taken so far; a handler
// that leaves -1 in PercentageDone cuts the input short.
using TShowProgressEvent = std::function<void(std::int32_t& PercentageDone)>;

// Which way a run goes: an entry's stored bytes expanded, or input compressed
// into the coded form of an entry.
enum class TCodecDirection { Expand, Compress };

// Whether the source holds scrambled bytes (an entry locked with
// LockScrambled), which an expansion descrambles with the settings' Key as
// it reads them. A compression's source is never scrambled.
enum class TSourceScrambling { None, Scrambled };

struct TCodecSettings {
  TShowProgressEvent OnShowProgress;  // may be empty
  // The scrambling key: output is scrambled when compressing and it is not 0,
  // a scrambled source descrambled when expanding.
  std::int32_t Key = 0;
  // Compress direction only: how far under the input's size the coded form
  // must stay (below 0: how far it may pass it), and the encoder's level (1
  // to 9, 0 for the default).
  std::int32_t CompressMargin = 0;
  std::int32_t CompressLevel = 0;
};

}  // namespace InstCompress
