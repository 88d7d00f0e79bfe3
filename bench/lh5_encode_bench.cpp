// Throughput of the -lh5- encoder at levels 1, 6 and 9 over text,
// executables and near-random bytes (the inputs of bench/make_inputs.py),
// into a sink that only counts. Wall-clock time: the encoder codes segments
// on every processor.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "codec/encode/lh5_encoder.h"

namespace {

class TCountingSink : public InstCompress::TEncodedSink {
 public:
  void Put(const std::uint8_t*, std::size_t Size) override { Bytes += Size; }
  std::size_t Bytes = 0;
};

void EncodeLH5(benchmark::State& state, const std::string& kind) {
  std::ifstream in(std::filesystem::path(KVR_BENCH_CACHE) / (kind + ".bin"), std::ios::binary);
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  std::size_t coded = 0;
  for (auto _ : state) {
    TCountingSink sink;
    InstCompress::TLH5Encoder encoder(static_cast<int>(state.range(0)), sink);
    encoder.Write(data.data(), data.size());
    encoder.Finish();
    coded = sink.Bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(coded);
}

// Levels 1, 6 and 9, timed by the wall clock.
void AtLevels(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{1, 6, 9}})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK_CAPTURE(EncodeLH5, text, std::string("text"))->Apply(AtLevels);
BENCHMARK_CAPTURE(EncodeLH5, exe, std::string("exe"))->Apply(AtLevels);
BENCHMARK_CAPTURE(EncodeLH5, random, std::string("random"))->Apply(AtLevels);

int main(int argc, char** argv) { return bench::RunOnCorpora(argc, argv, KVR_MAKE_INPUTS, KVR_BENCH_CACHE); }
