// Throughput of RunCodec over -lh5- entries written by jlha: text,
// executables and near-random bytes. Output goes to a sink that keeps nothing,
// so the figures are those of the engine and the decoder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/engine.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class TNullStream : public rtl::TStream {
 public:
  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void*, std::int32_t count) override { return count; }
  std::int64_t Seek(std::int64_t, rtl::TSeekOrigin) override { return 0; }
};

struct TEntry {
  Bytes Stream;
  std::int32_t OriginalSize = 0;
  std::int32_t Checksum = 0;
};

std::int32_t Int32At(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return static_cast<std::int32_t>(v);
}

// The one entry of a cached archive of bench/make_inputs.py.
TEntry LoadEntry(const std::string& kind) {
  const std::string path = std::string(KVR_BENCH_CACHE) + "/" + kind + ".spis";
  std::ifstream file(path, std::ios::binary);
  const Bytes archive((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (archive.size() < 46) throw std::runtime_error("no benchmark input " + path);
  // Archive header 21 bytes; entry header: name length at 0, sizes at 8 and 12, checksum at 17.
  const std::size_t entry = 21;
  const std::size_t nameLength = archive[entry] | archive[entry + 1] << 8;
  TEntry result;
  result.OriginalSize = Int32At(archive, entry + 8);
  result.Checksum = Int32At(archive, entry + 17);
  result.Stream.assign(archive.begin() + static_cast<std::ptrdiff_t>(entry + 25 + nameLength), archive.end());
  return result;
}

void ExpandLH5Entry(benchmark::State& state, const std::string& kind) {
  const TEntry entry = LoadEntry(kind);
  InstCompress::TKavraInstCompress component(nullptr);
  TNullStream sink;
  for (auto _ : state) {
    rtl::TMemoryStream source(entry.Stream);
    std::int32_t checksum = 0;
    InstCompress::RunCodec(component, sink, source, static_cast<std::int32_t>(entry.Stream.size()),
                           entry.OriginalSize, InstCompress::cmLH5, checksum, true, false);
    if (checksum != entry.Checksum) state.SkipWithError("checksum mismatch");
  }
  state.SetBytesProcessed(state.iterations() * entry.OriginalSize);
  state.counters["ratio"] = static_cast<double>(entry.OriginalSize) / static_cast<double>(entry.Stream.size());
}

}  // namespace

BENCHMARK_CAPTURE(ExpandLH5Entry, text, std::string("text"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpandLH5Entry, exe, std::string("exe"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpandLH5Entry, random, std::string("random"))->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const std::string make =
      std::string("python3 ") + KVR_MAKE_INPUTS + " " + KVR_BENCH_CACHE + " text=16 exe=16 random=8";
  if (std::system(make.c_str()) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
