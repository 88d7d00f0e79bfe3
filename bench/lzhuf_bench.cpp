// Throughput of the LZHUF decoder through RunCodec, from memory into a sink
// that drops the bytes. Inputs: the -lh1- fixture of the tests (1 MiB of
// text, always there), and the 64 MiB -lh1- archives text.lh1.spis and
// exe.lh1.spis of bench/make_lzh_inputs.sh when KVR_BENCH_DATA names their
// folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"

namespace {

void ExpandLZH(benchmark::State& state, const std::filesystem::path& path) {
  bench::ExpandEntry(state, bench::LoadFirstEntry(path));
}

void RegisterInputs() {
  benchmark::RegisterBenchmark("LZHUF/text1m", ExpandLZH,
                               std::filesystem::path(KVR_TEST_DATA) / "lh1/jlha_lh1_text1m.spis")
      ->Unit(benchmark::kMillisecond);
  const char* folder = std::getenv("KVR_BENCH_DATA");
  if (folder == nullptr) return;
  for (const char* kind : {"text", "exe"}) {
    const std::filesystem::path path = std::filesystem::path(folder) / (std::string(kind) + ".lh1.spis");
    if (std::filesystem::exists(path))
      benchmark::RegisterBenchmark(("LZHUF/" + std::string(kind) + "64m").c_str(), ExpandLZH, path)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterInputs();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
