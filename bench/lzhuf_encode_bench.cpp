// Throughput and output size of the LZHUF encoder through RunCodec, from
// memory into a sink that counts the bytes, at levels 1 (greedy), 4 (lazy),
// 6 (the default, priced) and 9. Each input is the data of a -lh1- stream
// written by jlha's library, so the counter vs_jlha is our output's size
// over jlha's for the same data (below 1: ours is smaller). Inputs: the 1 MiB
// text fixture of the tests (always there), and text.lh1.spis and
// exe.lh1.spis of bench/make_lzh_inputs.sh when KVR_BENCH_DATA names their
// folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "codec/encode/encoders.h"

namespace {

class TCountingSink : public bench::TNullStream {
 public:
  std::int32_t Write(const void*, std::int32_t count) override {
    FWritten += count;
    return count;
  }
  std::int64_t Written() const { return FWritten; }
  void Reset() { FWritten = 0; }

 private:
  std::int64_t FWritten = 0;
};

struct TInput {
  std::vector<std::uint8_t> Data;
  std::int64_t JlhaSize;
};

// The data of the archive's first entry, and the size of jlha's stream.
TInput LoadJlhaInput(const std::filesystem::path& path) {
  const bench::TEntry entry = bench::LoadFirstEntry(path);
  InstCompress::TCodecSettings component;
  rtl::TMemoryStream source(entry.Stream), dest;
  std::int32_t checksum = 0;
  InstCompress::RunCodec(component, dest, source, entry.Header.CompressedSize, entry.Header.OriginalSize,
                         entry.Header.Method, checksum, InstCompress::TCodecDirection::Expand,
                         InstCompress::TSourceScrambling::None);
  return {dest.Bytes(), entry.Header.CompressedSize};
}

void CompressLZH(benchmark::State& state, const TInput& input, std::int32_t level) {
  InstCompress::RegisterCodecEncoders();
  InstCompress::TCodecSettings component;
  component.CompressLevel = level;
  component.CompressMargin = -(1 << 30);  // data that do not shrink are measured too
  const auto size = static_cast<std::int32_t>(input.Data.size());
  rtl::TMemoryStream source(input.Data);
  TCountingSink sink;
  for (auto _ : state) {
    source.SetPosition(0);
    sink.Reset();
    std::int32_t checksum = 0;
    InstCompress::RunCodec(component, sink, source, size, 0, InstCompress::cmLZH, checksum,
                           InstCompress::TCodecDirection::Compress, InstCompress::TSourceScrambling::None);
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(sink.Written());
  state.counters["vs_jlha"] = static_cast<double>(sink.Written()) / static_cast<double>(input.JlhaSize);
}

void RegisterInput(const std::string& name, const std::filesystem::path& path, double minTime) {
  static std::vector<std::unique_ptr<TInput>> inputs;
  inputs.push_back(std::make_unique<TInput>(LoadJlhaInput(path)));
  const TInput& input = *inputs.back();
  for (const std::int32_t level : {1, 4, 6, 9}) {
    benchmark::RegisterBenchmark(("LZHUFEncode/" + name + "/" + std::to_string(level)).c_str(),
                                 [&input, level](benchmark::State& state) { CompressLZH(state, input, level); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(minTime);
  }
}

void RegisterInputs() {
  RegisterInput("text1m", std::filesystem::path(KVR_TEST_DATA) / "lh1/jlha_lh1_text1m.spis", 0.5);
  const char* folder = std::getenv("KVR_BENCH_DATA");
  if (folder == nullptr) return;
  for (const std::string kind : {"text", "exe"}) {
    const std::filesystem::path path = std::filesystem::path(folder) / (kind + ".lh1.spis");
    if (std::filesystem::exists(path)) RegisterInput(kind, path, 0.1);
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
