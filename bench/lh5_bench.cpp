// Throughput of RunCodec over -lh5- entries written by jlha: text,
// executables and near-random bytes. Output goes to a sink that keeps nothing,
// so the figures are those of the engine and the decoder.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.h"

namespace {

void ExpandLH5Entry(benchmark::State& state, const std::string& kind) {
  bench::ExpandEntry(state, bench::LoadFirstEntry(std::string(KVR_BENCH_CACHE) + "/" + kind + ".spis"));
}

}  // namespace

BENCHMARK_CAPTURE(ExpandLH5Entry, text, std::string("text"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpandLH5Entry, exe, std::string("exe"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpandLH5Entry, random, std::string("random"))->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::RunOnCorpora(argc, argv, KVR_MAKE_INPUTS, KVR_BENCH_CACHE); }
