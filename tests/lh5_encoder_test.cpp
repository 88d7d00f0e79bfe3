// The -lh5- encoder: round trips through our decoder for every level over a
// table of awkward inputs; the streams read by independent LHA decoders
// (lhasa, bsdtar, 7z, jlha) when they are installed; the same stream for any
// number of threads and any way of feeding the input; the length-limited code.
#include "codec/encode/lh5_encoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <queue>
#include <random>
#include <string>

#include "codec/encode/huffman_lengths.h"
#include "codec/encode/levels.h"
#include "codec/engine.h"
#include "rtl/streams.h"
#include "support/archive_writer.h"
#include "support/lzh_writer.h"

namespace {

using namespace InstCompress;
using namespace testing_support;

class TBytesSink : public TEncodedSink {
 public:
  void Put(const std::uint8_t* data, std::size_t size) override { Stream.insert(Stream.end(), data, data + size); }
  Bytes Stream;
};

Bytes Encode(const Bytes& data, int level, unsigned threads = 0, std::size_t writeSize = SIZE_MAX) {
  TBytesSink sink;
  TLH5Encoder encoder(level, sink, threads);
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min(writeSize, data.size() - done);
    encoder.Write(data.data() + done, n);
    done += n;
  }
  encoder.Finish();
  return sink.Stream;
}

Bytes Decode(const Bytes& stream, std::size_t size) {
  TCodecSettings component;
  rtl::TMemoryStream source(stream);
  rtl::TMemoryStream dest;
  std::int32_t checksum = 0;
  RunCodec(component, dest, source, static_cast<std::int32_t>(stream.size()), static_cast<std::int32_t>(size), cmLH5,
           checksum, TCodecDirection::Expand, TSourceScrambling::None);
  return dest.Bytes();
}

Bytes RandomBytes(std::size_t size, unsigned seed, unsigned alphabet = 256) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() % alphabet);
  return out;
}

Bytes Repeat(const Bytes& unit, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// Words from a small vocabulary: text-like matches of every length and distance.
Bytes WordSoup(std::size_t size, unsigned seed) {
  static const char* const words[] = {"the ",  "archive ", "of ",     "installer ", "launcher ", "window ", "and ",
                                      "code ", "length ",  "offset ", "block\n",    "table, ",   "match ",  "a "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const char* w = words[rng() % std::size(words)];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  out.resize(size);
  return out;
}

// Bytes whose frequencies halve from one value to the next: an unlimited
// Huffman code would need code words of more than 16 bits.
Bytes Skewed(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) {
    const std::uint32_t r = rng();
    b = static_cast<std::uint8_t>(r == 0 ? 32 : std::countr_zero(r));
  }
  return out;
}

struct TInput {
  const char* Name;
  Bytes Data;
};

const std::vector<TInput>& Inputs() {
  static const std::vector<TInput> inputs = [] {
    Bytes longMatches = Bytes(3000, 'x');
    const Bytes unit = RandomBytes(700, 1);
    longMatches.insert(longMatches.end(), unit.begin(), unit.end());
    longMatches.insert(longMatches.end(), unit.begin(), unit.end());
    longMatches.insert(longMatches.end(), unit.begin(), unit.end());
    Bytes segments = WordSoup(TLH5Encoder::SegmentSize + 300000, 2);
    const Bytes noise = RandomBytes(TLH5Encoder::SegmentSize / 2, 3);
    segments.insert(segments.end(), noise.begin(), noise.end());
    const Bytes more = WordSoup(TLH5Encoder::SegmentSize / 2, 4);
    segments.insert(segments.end(), more.begin(), more.end());
    return std::vector<TInput>{
        {"empty", {}},
        {"one byte", {0x41}},
        {"period 7", Repeat(BytesOf("abcdefg"), 3000)},
        {"matches over 256", longMatches},
        {"8 KiB repeated", Repeat(RandomBytes(8192, 5), 4)},
        {"random", RandomBytes(100000, 6)},
        {"skewed", Skewed(300000, 7)},
        {"text", WordSoup(200000, 8)},
        {"several segments", segments},
    };
  }();
  return inputs;
}

TEST(LH5Encoder, EveryLevelRoundTripsThroughOurDecoder) {
  for (int level = MinLevel; level <= MaxLevel; ++level) {
    for (const TInput& input : Inputs()) {
      const Bytes stream = Encode(input.Data, level);
      EXPECT_EQ(Decode(stream, input.Data.size()), input.Data) << input.Name << ", level " << level;
      if (input.Data.size() > 1000 && input.Name != std::string("random")) {
        EXPECT_LT(stream.size(), input.Data.size()) << input.Name << ", level " << level;
      }
    }
  }
}

TEST(LH5Encoder, HigherLevelsWriteLessOnText) {
  const Bytes text = WordSoup(300000, 9);
  const std::size_t fast = Encode(text, 1).size(), normal = Encode(text, 6).size(), best = Encode(text, 9).size();
  EXPECT_LT(normal, fast);
  EXPECT_LT(best, normal);
}

// The stream depends on the input and the level alone.
TEST(LH5Encoder, SameStreamForAnyThreadsAndWriteSizes) {
  const Bytes& data = Inputs().back().Data;
  for (int level : {1, 6}) {
    const Bytes reference = Encode(data, level, 1);
    EXPECT_EQ(Encode(data, level, 2), reference) << "level " << level;
    EXPECT_EQ(Encode(data, level, 3, 100001), reference) << "level " << level;
    EXPECT_EQ(Encode(data, level, 2, 1), reference) << "level " << level;
  }
}

// Levels 1 to 8 write the streams they wrote when these digests were taken:
// work on level 9 must leave the faster levels' output alone.
TEST(LH5Encoder, LevelsOneToEightKeepTheirStreams) {
  const auto digest = [](const Bytes& stream) {
    std::uint64_t h = 14695981039346656037u;  // FNV-1a
    for (std::uint8_t b : stream) h = (h ^ b) * 1099511628211u;
    return h;
  };
  Bytes data = WordSoup(150000, 10);
  const Bytes noise = RandomBytes(20000, 11), zeros(70000, 0);
  data.insert(data.end(), noise.begin(), noise.end());
  data.insert(data.end(), zeros.begin(), zeros.end());
  const std::uint64_t expected[] = {16752990525897071595u, 7771952025964126301u,  8812192547738807738u,
                                    1534092300103952415u,  17147828930127552956u, 18189434879536412260u,
                                    1298220372619603357u,  1298220372619603357u};
  for (int level = 1; level <= 8; ++level)
    EXPECT_EQ(digest(Encode(data, level)), expected[level - 1]) << "level " << level;
}

// ---------------------------------------------------------------------------
// Independent decoders. Each level's streams go into one .lzh archive that
// each installed tool extracts into a folder of its own.

bool Installed(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null").c_str()) == 0; }

struct TTool {
  const char* Name;
  const char* Extract;  // %A: the archive, %D: the folder to extract into
};

std::string Expand(std::string command, const std::filesystem::path& archive, const std::filesystem::path& folder) {
  for (auto [key, value] : {std::pair{"%A", archive.string()}, std::pair{"%D", folder.string()}})
    for (std::size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, 2, value);
  return command;
}

TEST(LH5Encoder, IndependentDecodersReadTheStreams) {
  const TTool tools[] = {
      {"lhasa", "cd %D && lhasa xq %A"},
      {"bsdtar", "bsdtar -xf %A -C %D"},
      {"7z", "7z x -y -o%D %A >/dev/null"},
      {"jlha", "cd %D && jlha x %A >/dev/null"},
  };
  TTempDir dir;
  for (int level : {1, 4, 6, 9}) {
    std::vector<TLzhMember> members;
    for (std::size_t i = 0; i < Inputs().size(); ++i) {
      const Bytes& data = Inputs()[i].Data;
      if (data.empty()) continue;  // the tools store an empty file as -lh0-; some reject it as -lh5-
      members.push_back({"case" + std::to_string(i) + ".bin", Encode(data, level), data});
    }
    const auto archive = dir / ("level" + std::to_string(level) + ".lzh");
    WriteFileBytes(archive, LzhArchive("-lh5-", members));
    for (const TTool& tool : tools) {
      if (!Installed(tool.Name)) continue;
      const auto folder = dir / (tool.Name + std::to_string(level));
      std::filesystem::create_directory(folder);
      ASSERT_EQ(std::system(Expand(tool.Extract, archive, folder).c_str()), 0) << tool.Name << ", level " << level;
      for (std::size_t i = 0; i < Inputs().size(); ++i) {
        if (Inputs()[i].Data.empty()) continue;
        const auto file = folder / ("case" + std::to_string(i) + ".bin");
        EXPECT_EQ(ReadFileBytes(file), Inputs()[i].Data)
            << tool.Name << ", level " << level << ", " << Inputs()[i].Name;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Code lengths.

double KraftSum(const std::vector<std::uint8_t>& lengths) {
  double sum = 0;
  for (auto l : lengths)
    if (l != 0) sum += std::ldexp(1.0, -l);
  return sum;
}

TEST(HuffmanLengths, OptimalWithinTheLimitAndComplete) {
  struct Case {
    std::vector<std::uint32_t> freq;
    int limit;
    std::vector<std::uint8_t> expected;  // empty: only the limit and completeness are checked
  };
  std::vector<std::uint32_t> fibonacci{1, 1};
  while (fibonacci.size() < 40) fibonacci.push_back(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]);
  const Case cases[] = {
      {{1, 1, 2, 4}, 16, {3, 3, 2, 1}},
      {{1, 1, 2, 4}, 2, {2, 2, 2, 2}},
      {{0, 5, 0, 5, 0}, 16, {0, 1, 0, 1, 0}},
      {{0, 7, 0}, 16, {0, 1, 0}},
      {{1, 2, 4, 8, 16, 32, 64}, 4, {4, 4, 4, 4, 3, 3, 1}},
      {fibonacci, 16, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> lengths(c.freq.size());
    LimitedCodeLengths(c.freq.data(), static_cast<int>(c.freq.size()), c.limit, lengths.data());
    if (!c.expected.empty()) {
      EXPECT_EQ(lengths, c.expected);
    }
    EXPECT_LE(*std::max_element(lengths.begin(), lengths.end()), c.limit);
    if (c.freq.size() - std::count(c.freq.begin(), c.freq.end(), 0u) > 1) {
      EXPECT_EQ(KraftSum(lengths), 1.0);
    }
  }
}

// Where the limit does not bite, the lengths must cost what Huffman's code
// costs: the sum of the weights of the nodes merged, taken here with a
// priority queue that breaks ties by depth, so that its tree is the shallowest
// of the optimal ones (a deeper one means every optimal code breaks the limit).
TEST(HuffmanLengths, CostOfHuffmanWhereTheLimitDoesNotBite) {
  std::mt19937 random(12);
  int compared = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint32_t> freq(2 + random() % 509);
    for (auto& f : freq) f = random() % 4 == 0 ? 0 : 1 + random() % (round % 2 ? 10 : 100000);
    freq[0] = freq[1] = 1;
    using TNode = std::pair<std::uint64_t, int>;  // weight, depth below
    std::priority_queue<TNode, std::vector<TNode>, std::greater<>> queue;
    for (auto f : freq)
      if (f != 0) queue.push({f, 0});
    std::uint64_t huffman = 0;
    while (queue.size() > 1) {
      const TNode a = queue.top();
      queue.pop();
      const TNode b = queue.top();
      queue.pop();
      huffman += a.first + b.first;
      queue.push({a.first + b.first, std::max(a.second, b.second) + 1});
    }
    if (queue.top().second > 16) continue;
    ++compared;
    std::vector<std::uint8_t> lengths(freq.size());
    LimitedCodeLengths(freq.data(), static_cast<int>(freq.size()), 16, lengths.data());
    std::uint64_t cost = 0;
    for (std::size_t s = 0; s < freq.size(); ++s) cost += std::uint64_t{freq[s]} * lengths[s];
    EXPECT_EQ(cost, huffman) << "round " << round;
    EXPECT_EQ(KraftSum(lengths), 1.0) << "round " << round;
  }
  EXPECT_GT(compared, 150);
}

}  // namespace
