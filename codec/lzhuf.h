#pragma once

#include <cstdint>
#include <string>

namespace InstCompress {

// Expands an LZHUF stream until Count bytes are produced.
void ExpandLZHUF(std::int32_t Count);

// For tests: while LZHUFTreeProbe points to one, the decoder checks that the
// views of its tree agree after every rebuild, and at every Every-th symbol
// it reads byte by byte (near the end of each input buffer, and after the
// input ended). Fault keeps the first disagreement found. Only the native
// builds, where the tests run, have it: the Windows images leave it out.
struct TLZHUFTreeProbe {
  std::uint32_t Every = 1;
  std::uint32_t Points = 0;  // symbols read byte by byte so far
  int Checks = 0;
  std::string Fault;
};
extern TLZHUFTreeProbe* LZHUFTreeProbe;

}  // namespace InstCompress
