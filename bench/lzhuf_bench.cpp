// Throughput of the LZHUF decoder through RunCodec, from memory into a sink
// that drops the bytes. Inputs: the -lh1- fixture of the tests (1 MiB of
// text, always there), and the 64 MiB -lh1- archives text.lh1.spis and
// exe.lh1.spis of bench/make_lzh_inputs.sh when KVR_BENCH_DATA names their
// folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/inst_compress.h"
#include "codec/engine.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class TNullStream : public rtl::TStream {
 public:
  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void*, std::int32_t count) override { return count; }
  std::int64_t Seek(std::int64_t, rtl::TSeekOrigin) override { return 0; }
};

// The data and the expanded size of the first entry of an archive.
struct TEntry {
  Bytes Data;
  std::int32_t OriginalSize = 0;
};

TEntry LoadFirstEntry(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes archive((std::istreambuf_iterator<char>(in)), {});
  InstCompress::TEntryHeader header;
  std::memcpy(&header, archive.data() + sizeof(InstCompress::TArchiveHeader), sizeof header);
  const auto first = archive.begin() + sizeof(InstCompress::TArchiveHeader) + sizeof header + header.NameLength;
  return {Bytes(first, first + header.CompressedSize), header.OriginalSize};
}

void ExpandLZH(benchmark::State& state, const std::filesystem::path& path) {
  const TEntry entry = LoadFirstEntry(path);
  InstCompress::TKavraInstCompress component(nullptr);
  for (auto _ : state) {
    rtl::TMemoryStream source(entry.Data);
    TNullStream dest;
    std::int32_t checksum = 0;
    InstCompress::RunCodec(component, dest, source, static_cast<std::int32_t>(entry.Data.size()),
                           entry.OriginalSize, InstCompress::cmLZH, checksum, true, false);
    benchmark::DoNotOptimize(checksum);
  }
  state.SetBytesProcessed(state.iterations() * entry.OriginalSize);
}

void RegisterInputs() {
  benchmark::RegisterBenchmark("LZHUF/text1m", ExpandLZH,
                               std::filesystem::path(KVR_TEST_DATA) / "vectors/lzh/jlha_lh1_text1m.spis")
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
