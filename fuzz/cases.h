// Cases for hostile input: each takes one input of arbitrary bytes, runs a
// part of the system on what those bytes describe, and tells what went wrong.
// The libFuzzer targets and the regression test share them; a case never
// judges a crash itself, the sanitizers do that.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvr_fuzz {

// An empty result means the input was handled soundly; otherwise the text
// names the broken rule.
using TFuzzCase = std::string (*)(std::span<const std::uint8_t> Input);

struct TFuzzCaseInfo {
  std::string_view Name;
  TFuzzCase Run;
};

// Each case bounds the output one input may cause by a limit that grows with
// the input's length (cases.cpp, ExpansionLimit), so that every input runs fast.
//
// archive: ExtractEntry over an archive in memory into a destination that
//   fills up at the limit. Input: a name length byte, the entry name, the key
//   (int32, 0 for none), then the archive, in which the OriginalSize of each
//   LZHUF and LH5 entry is folded into -limit..limit.
// rle, lzhuf, lh5: RunCodec with one decoder. Input: compressed size (int32),
//   expanded size (int32, folded into -limit..limit), a flags byte (bit 0:
//   descramble; bits 1-7: 0 no progress handler, 127 a handler that never
//   cancels, else the handler call that cancels), a read size byte (the
//   source hands out pieces of that many bytes plus one to a run with a
//   handler; without one, a second run reads such pieces and must end as the
//   first did), the key (int32), then the stored bytes.
// roundtrip: RunCodec compressing and then expanding. Input: a method byte
//   (among the encoders registered), a level byte (mod 10, 0 the default),
//   a flags byte (bit 0: the key follows, int32), then at most 4 KiB of data.
// payload_locator: FindPayloadOffset over a file of a number of zero bytes
//   (uint16) followed by the rest of the input, checked against a plain scan.
// component_text: LoadComponentFromText into a TKavraInstCompress; text that
//   loads must save to text that loads back to the same settings.
std::span<const TFuzzCaseInfo> FuzzCases();
const TFuzzCaseInfo* FindFuzzCase(std::string_view Name);

}  // namespace kvr_fuzz
