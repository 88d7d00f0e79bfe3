// What the decoder benchmarks share: a sink that keeps nothing, the first
// entry of an archive file, the timed loop over RunCodec, and the main of the
// benchmarks that run on make_inputs.py's corpora.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/records.h"
#include "codec/engine.h"

namespace bench {

class TNullStream : public rtl::TStream {
 public:
  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void*, std::int32_t count) override { return count; }
  std::int64_t Seek(std::int64_t, rtl::TSeekOrigin) override { return 0; }
};

struct TEntry {
  std::vector<std::uint8_t> Stream;
  InstCompress::TEntryHeader Header;
};

inline TEntry LoadFirstEntry(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> archive((std::istreambuf_iterator<char>(in)), {});
  constexpr std::size_t headers = sizeof(InstCompress::TArchiveHeader) + sizeof(InstCompress::TEntryHeader);
  if (archive.size() < headers) throw std::runtime_error("no benchmark input " + path.string());
  TEntry entry;
  std::memcpy(&entry.Header, archive.data() + sizeof(InstCompress::TArchiveHeader), sizeof entry.Header);
  const auto first = archive.begin() + static_cast<std::ptrdiff_t>(headers + entry.Header.NameLength);
  entry.Stream.assign(first, first + entry.Header.CompressedSize);
  return entry;
}

// Expands the entry once per iteration into a sink; reports bytes of output.
inline void ExpandEntry(benchmark::State& state, const TEntry& entry) {
  InstCompress::TCodecSettings component;
  TNullStream sink;
  rtl::TMemoryStream source(entry.Stream);
  for (auto _ : state) {
    source.SetPosition(0);
    std::int32_t checksum = 0;
    InstCompress::RunCodec(component, sink, source, entry.Header.CompressedSize, entry.Header.OriginalSize,
                           entry.Header.Method, checksum, InstCompress::TCodecDirection::Expand,
                           InstCompress::TSourceScrambling::None);
    if (checksum != entry.Header.Checksum) state.SkipWithError("checksum mismatch");
  }
  state.SetBytesProcessed(state.iterations() * entry.Header.OriginalSize);
  state.counters["ratio"] =
      static_cast<double>(entry.Header.OriginalSize) / static_cast<double>(entry.Header.CompressedSize);
}

// Makes the text, executable and random corpora in Cache (make_inputs.py keeps
// what it has already made) and runs the benchmarks the command line selects.
inline int RunOnCorpora(int argc, char** argv, const char* MakeInputs, const char* Cache) {
  const std::string make = std::string("python3 ") + MakeInputs + " " + Cache + " text=16 exe=16 random=8";
  if (std::system(make.c_str()) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
