// Codes a file as a raw -lh5- stream on standard output, for the comparison
// script: lh5_encode LEVEL FILE. The input is read in pieces, so memory stays
// flat whatever the file's size.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/encode/lh5_encoder.h"

namespace {

class TStdoutSink : public InstCompress::TEncodedSink {
 public:
  void Put(const std::uint8_t* Data, std::size_t Size) override {
    if (std::fwrite(Data, 1, Size, stdout) != Size) {
      std::perror("lh5_encode: standard output");
      std::exit(1);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lh5_encode LEVEL FILE\n");
    return 2;
  }
  std::FILE* in = std::fopen(argv[2], "rb");
  if (in == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  TStdoutSink sink;
  InstCompress::TLH5Encoder encoder(std::atoi(argv[1]), sink);
  std::vector<std::uint8_t> piece(1 << 20);
  while (const std::size_t n = std::fread(piece.data(), 1, piece.size(), in)) encoder.Write(piece.data(), n);
  if (std::ferror(in)) {
    std::perror(argv[2]);
    return 1;
  }
  std::fclose(in);
  encoder.Finish();
  return std::fflush(stdout) == 0 ? 0 : 1;
}
