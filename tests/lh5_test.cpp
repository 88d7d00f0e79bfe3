// The -lh5- decoder: streams written by jlha, hand-built streams for the
// format's corners, what the bit reader takes from the source, bad headers,
// cancellation and allocation failures.
#include "codec/lh5.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>

#include "archive/inst_compress.h"
#include "codec/engine.h"
#include "codec/lh5_format.h"
#include "support/archive_reader.h"
#include "support/archive_writer.h"
#include "support/memory_counter.h"
#include "support/recording_stream.h"
#include "support/sha256.h"
#include "support/test_streams.h"

namespace {

using namespace InstCompress;
using namespace testing_support;

const std::filesystem::path DataDir = std::filesystem::path(KVR_TEST_DATA) / "lh5";

// ---------------------------------------------------------------------------
// A writer of -lh5- streams for hand-built cases. It also keeps the bytes the
// stream must expand to, copying matches from a window that starts as spaces.

class TBitWriter {
 public:
  void Put(std::uint32_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      FAcc = static_cast<std::uint8_t>(FAcc << 1 | ((value >> i) & 1));
      if (++FCount == 8) {
        FBytes.push_back(FAcc);
        FAcc = 0;
        FCount = 0;
      }
    }
  }
  // The stream so far, its last byte filled up with zero bits.
  Bytes Finish() const {
    Bytes out = FBytes;
    if (FCount != 0) out.push_back(static_cast<std::uint8_t>(FAcc << (8 - FCount)));
    return out;
  }
  std::size_t BitsWritten() const { return FBytes.size() * 8 + FCount; }

 private:
  Bytes FBytes;
  std::uint8_t FAcc = 0;
  unsigned FCount = 0;
};

constexpr unsigned MatchSymbol(unsigned length) { return length + LH5::MatchBias; }

// A code sent with its lengths, or (no lengths) as a single symbol without bits.
struct TCode {
  std::vector<std::uint8_t> Lengths;
  unsigned Single = 0;

  static TCode Of(unsigned single) { return {{}, single}; }
  static TCode WithLengths(std::size_t alphabet, std::initializer_list<std::pair<unsigned, std::uint8_t>> lengths) {
    TCode code;
    code.Lengths.assign(alphabet, 0);
    for (auto [symbol, length] : lengths) code.Lengths[symbol] = length;
    return code;
  }

  // A literal/length code given as runs of symbols First..Last of one
  // length, a later run overriding an earlier one.
  struct TRun {
    unsigned First, Last;
    std::uint8_t Length;
  };
  static TCode OfRuns(std::initializer_list<TRun> runs) {
    TCode code;
    code.Lengths.assign(LH5::SymbolCount, 0);
    for (const TRun& run : runs) std::fill(&code.Lengths[run.First], &code.Lengths[run.Last] + 1, run.Length);
    return code;
  }
};

// Canonical code words (RFC 1951, 3.2.2) for the given lengths.
std::vector<std::uint32_t> CanonicalCodes(const std::vector<std::uint8_t>& lengths) {
  std::uint32_t count[17] = {}, next[17] = {};
  for (auto l : lengths) ++count[l];
  count[0] = 0;
  for (unsigned l = 1, code = 0; l <= 16; ++l) next[l] = code = (code + count[l - 1]) << 1;
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  return codes;
}

class TLH5Writer {
 public:
  TBitWriter Bits;
  Bytes Expected;

  // A block header. The literal/length lengths are sent one item each, in a
  // code-length code that gives items 0..12 four bits and 13..18 five.
  void Block(std::uint16_t size, const TCode& symbols, const TCode& offsets) {
    Bits.Put(size, LH5::BlockSizeBits);
    if (symbols.Lengths.empty()) {
      Bits.Put(0, LH5::LengthCodeCountBits);
      Bits.Put(0, LH5::LengthCodeCountBits);
      Bits.Put(0, LH5::SymbolCountBits);
      Bits.Put(symbols.Single, LH5::SymbolCountBits);
    } else {
      std::vector<std::uint8_t> itemLengths(LH5::LengthCodeCount, 4);
      std::fill(itemLengths.begin() + 13, itemLengths.end(), 5);
      PutSmallLengths(itemLengths, LH5::LengthCodeCountBits, true);
      const auto itemCodes = CanonicalCodes(itemLengths);
      Bits.Put(static_cast<std::uint32_t>(symbols.Lengths.size()), LH5::SymbolCountBits);
      for (auto l : symbols.Lengths) {
        const unsigned item = l == 0 ? 0 : l + 2u;
        Bits.Put(itemCodes[item], itemLengths[item]);
      }
    }
    if (offsets.Lengths.empty()) {
      Bits.Put(0, LH5::OffsetCountBits);
      Bits.Put(offsets.Single, LH5::OffsetCountBits);
    } else {
      PutSmallLengths(offsets.Lengths, LH5::OffsetCountBits, false);
    }
    FSymbols = symbols;
    FOffsets = offsets;
    FSymbolCodes = CanonicalCodes(symbols.Lengths);
    FOffsetCodes = CanonicalCodes(offsets.Lengths);
  }

  void Literal(std::uint8_t b) {
    PutSymbol(b);
    Produce(b);
  }

  void Match(unsigned length, unsigned offset) {
    PutSymbol(MatchSymbol(length));
    const unsigned j = offset == 0 ? 0 : static_cast<unsigned>(std::bit_width(offset));
    if (!FOffsets.Lengths.empty()) Bits.Put(FOffsetCodes[j], FOffsets.Lengths[j]);
    if (j > 1) Bits.Put(offset - (1u << (j - 1)), j - 1);
    for (unsigned k = 0; k < length; ++k) {
      const std::size_t back = offset + 1;
      Produce(Expected.size() >= back ? Expected[Expected.size() - back] : ' ');
    }
  }

  // The small-code form: 3-bit lengths, 7 and up as a run of 1 bits.
  void PutSmallLength(unsigned length) {
    Bits.Put(std::min(length, 7u), 3);
    if (length < 7) return;
    for (unsigned i = 7; i < length; ++i) Bits.Put(1, 1);
    Bits.Put(0, 1);
  }

  void PutSmallLengths(const std::vector<std::uint8_t>& lengths, unsigned fieldBits, bool zeroRun) {
    Bits.Put(static_cast<std::uint32_t>(lengths.size()), fieldBits);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      PutSmallLength(lengths[i]);
      if (zeroRun && i + 1 == LH5::LengthCodeZeroRunAfter) Bits.Put(0, 2);
    }
  }

 private:
  void PutSymbol(unsigned symbol) {
    if (!FSymbols.Lengths.empty()) Bits.Put(FSymbolCodes[symbol], FSymbols.Lengths[symbol]);
  }
  void Produce(std::uint8_t b) { Expected.push_back(b); }

  TCode FSymbols, FOffsets;
  std::vector<std::uint32_t> FSymbolCodes, FOffsetCodes;
};

// A literal/length code: every byte nine bits, matches of 5 and 256 two bits.
TCode AllBytesAndTwoMatches() {
  return TCode::OfRuns({{0, 255, 9}, {MatchSymbol(5), MatchSymbol(5), 2}, {MatchSymbol(256), MatchSymbol(256), 2}});
}

// Literal/length codes of two shapes, with match code words of 3 to 7 bits:
// mostly matches (literals 10 bits, a quarter of the code space) and mostly
// literals (literals 8 and 10 bits, 81 % of it).
TCode MostlyMatches() {
  return TCode::OfRuns({{0, 255, 10},
                        {MatchSymbol(3), MatchSymbol(10), 4},
                        {MatchSymbol(11), MatchSymbol(18), 6},
                        {MatchSymbol(256), MatchSymbol(256), 3}});
}

TCode MostlyLiterals() {
  return TCode::OfRuns({{0, 191, 8},
                        {192, 255, 10},
                        {MatchSymbol(3), MatchSymbol(21), 7},
                        {MatchSymbol(19), MatchSymbol(19), 6},
                        {MatchSymbol(256), MatchSymbol(256), 5}});
}

// An offset code over all fourteen offset symbols.
TCode AllOffsets() {
  TCode code;
  code.Lengths.assign(LH5::OffsetCount, 4);
  code.Lengths[12] = code.Lengths[13] = 3;
  return code;
}

// ---------------------------------------------------------------------------
// Running the decoder.

struct TRun {
  Bytes Output;
  std::int32_t Checksum = 0;
  int Reads = 0;
  std::int64_t Position = 0;
};

TRun RunLH5(const Bytes& stream, std::int32_t expandedSize, std::int32_t chunk = 8192,
            std::optional<std::int32_t> compressedSize = std::nullopt, TShowProgressEvent progress = nullptr) {
  TCodecSettings component;
  component.OnShowProgress = std::move(progress);
  TPiecewiseSource source(stream, chunk);
  rtl::TMemoryStream dest;
  TRun run;
  RunCodec(component, dest, source, compressedSize.value_or(static_cast<std::int32_t>(stream.size())), expandedSize,
           cmLH5, run.Checksum, TCodecDirection::Expand, TSourceScrambling::None);
  run.Output = dest.Bytes();
  run.Reads = source.Reads();
  run.Position = source.Position();
  return run;
}

// The -lh5- stream stored in one of our fixture archives.
Bytes StreamOf(const std::string& fixture) { return ReadFirstEntry(DataDir / (fixture + ".spis")).Data; }

// ---------------------------------------------------------------------------
// Streams written by jlha, through the archive component.

TEST(LH5Fixtures, ExpandExactlyThroughTheArchiveComponent) {
  struct Case {
    std::string archive, entry, expected;
    std::int32_t key;
  };
  const Case cases[] = {
      {"text", "text.bin", "text", 0},
      {"binary", "binary.bin", "binary", 0},
      {"runs", "runs.bin", "runs", 0},
      {"blocks", "blocks.bin", "blocks", 0},
      {"locked", "locked.bin", "text", 0x1234ABCD},
  };
  for (const Case& c : cases) {
    TKavraInstCompress component(nullptr);
    component.Key = c.key;
    rtl::TMemoryStream dest;
    component.ExtractEntry((DataDir / (c.archive + ".spis")).string(), dest, c.entry);
    EXPECT_EQ(dest.Bytes(), ReadFileBytes(DataDir / (c.expected + ".bin"))) << c.archive;
  }
}

// The shared jlha vectors, with the size and digest of the files they were made from.
TEST(LH5Fixtures, JlhaVectorsExpandToTheirOriginalFiles) {
  struct Case {
    const char* archive;
    const char* entry;
    std::size_t size;
    const char* sha256;
  };
  const Case cases[] = {
      {"jlha_lh5_one", "corpus\\one.bin", 1, "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd"},
      {"jlha_lh5_rep100", "corpus\\rep100.bin", 100,
       "d82c6aa133a0fc25b087f46ad7ed2a3042772e612e015571e61753ff55ba6da8"},
      {"jlha_lh5_text65537", "corpus\\text65537.bin", 65537,
       "c8f556d1a1dcd6c60811e65a848c6f4a87388377f7a6bc78fb7c9d1a1b5aa382"},
  };
  for (const Case& c : cases) {
    TKavraInstCompress component(nullptr);
    rtl::TMemoryStream dest;
    component.ExtractEntry((DataDir / (std::string(c.archive) + ".spis")).string(), dest, c.entry);
    EXPECT_EQ(dest.Bytes().size(), c.size) << c.archive;
    EXPECT_EQ(testing_support::Sha256Hex(dest.Bytes()), c.sha256) << c.archive;
  }
}

TEST(LH5Fixtures, LockedEntryWithWrongKeyIsInvalidKey) {
  TKavraInstCompress component(nullptr);
  component.Key = 0x1234ABCC;
  rtl::TMemoryStream dest;
  EXPECT_THROW(component.ExtractEntry((DataDir / "locked.spis").string(), dest, "locked.bin"), EInvalidKey);
}

// Every chunking of the source gives the same bytes: the bulk reader and the
// byte-at-a-time path agree at every buffer boundary.
TEST(LH5Fixtures, SameOutputForEveryReadSize) {
  for (const char* fixture : {"binary", "blocks"}) {
    const Bytes stream = StreamOf(fixture);
    const Bytes expected = ReadFileBytes(DataDir / (std::string(fixture) + ".bin"));
    for (std::int32_t chunk : {1, 2, 7, 8, 9, 63, 1000, 8192}) {
      const TRun run = RunLH5(stream, static_cast<std::int32_t>(expected.size()), chunk);
      EXPECT_EQ(run.Output, expected) << fixture << ", chunk " << chunk;
      EXPECT_EQ(static_cast<std::uint32_t>(run.Checksum), ByteSum(expected)) << fixture << ", chunk " << chunk;
    }
  }
}

// ---------------------------------------------------------------------------
// Hand-built streams.

TEST(LH5Streams, ExpandAsWritten) {
  struct Case {
    const char* name;
    std::function<void(TLH5Writer&)> write;
  };
  const Case cases[] = {
      {"count-0 literal code: every symbol is the byte, no bits",
       [](TLH5Writer& w) {
         w.Block(10, TCode::Of('A'), TCode::Of(0));
         for (int i = 0; i < 10; ++i) w.Literal('A');
       }},
      {"literal and a match of 5 at offset 0 give six bytes",
       [](TLH5Writer& w) {
         w.Block(2, TCode::WithLengths(LH5::SymbolCount, {{'A', 1}, {MatchSymbol(5), 1}}), TCode::Of(0));
         w.Literal('A');
         w.Match(5, 0);
       }},
      {"a first match copies the initial spaces",
       [](TLH5Writer& w) {
         w.Block(1, TCode::Of(MatchSymbol(5)), AllOffsets());
         w.Match(5, 9);
       }},
      {"count-0 offset code: offsets are the extra bits alone",
       [](TLH5Writer& w) {
         w.Block(6, TCode::WithLengths(LH5::SymbolCount, {{'a', 2}, {'b', 2}, {'c', 2}, {'d', 3}, {MatchSymbol(4), 3}}),
                 TCode::Of(2));
         for (char ch : {'a', 'b', 'c', 'd'}) w.Literal(static_cast<std::uint8_t>(ch));
         w.Match(4, 3);
         w.Match(4, 2);
       }},
      {"offset code words of 9 to 13 bits and a count-0 offset code, in blocks long enough for bulk reading",
       [](TLH5Writer& w) {
         // Offset symbol j has a code word of j + 1 bits (13 for the last two).
         TCode ladder;
         ladder.Lengths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13};
         const TCode literalAndMatch = TCode::WithLengths(LH5::SymbolCount, {{'x', 1}, {MatchSymbol(7), 1}});
         w.Block(2000, literalAndMatch, ladder);
         for (unsigned i = 0; i < 1000; ++i) {
           w.Literal(static_cast<std::uint8_t>('x'));
           w.Match(7, (256u << (i % 6)) - 1 - i % 100);  // offset symbols 8 to 13
         }
         w.Block(2000, literalAndMatch, TCode::Of(6));
         for (unsigned i = 0; i < 1000; ++i) {
           w.Literal(static_cast<std::uint8_t>('x'));
           w.Match(7, 32 + i % 32);
         }
       }},
      {"matches of every length class and offset width, in blocks of mostly matches and of mostly literals",
       [](TLH5Writer& w) {
         // Offset symbol j has a code word of j + 1 bits: the lookup after a
         // match's code word holds some of them whole and not others.
         TCode ladder;
         ladder.Lengths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13};
         const unsigned offsets[] = {0, 1, 2, 3, 5, 6, 7, 8, 12, 15, 16, 31, 63, 100, 255, 256, 1000, 4095, 4096, 8191};
         const unsigned lengths[] = {3, 4, 7, 8, 9, 10, 11, 15, 16, 17, 18, 256};
         std::uint32_t x = 7;
         for (const TCode& code : {MostlyMatches(), MostlyLiterals()}) {
           for (const TCode& offsetCode : {ladder, AllOffsets(), TCode::Of(13)}) {
             w.Block(3000, code, offsetCode);
             for (unsigned i = 0; i < 1000; ++i) {
               w.Literal(static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16));
               w.Literal(static_cast<std::uint8_t>(x >> 24));
               const unsigned offset = offsetCode.Lengths.empty() ? 4096 + i : offsets[i % std::size(offsets)];
               w.Match(lengths[i % std::size(lengths)], offset);
             }
           }
         }
       }},
      {"a 511th literal/length length has no symbol",
       [](TLH5Writer& w) {
         w.Block(2, TCode::WithLengths(LH5::SymbolCount + 1, {{'A', 1}, {MatchSymbol(5), 1}, {LH5::SymbolCount, 1}}),
                 TCode::Of(0));
         w.Literal('A');
         w.Match(5, 0);
       }},
      {"block size 0 lasts 65,536 symbols",
       [](TLH5Writer& w) {
         w.Block(0, TCode::Of('A'), TCode::Of(0));
         for (int i = 0; i < 65536; ++i) w.Literal('A');
         w.Block(1, TCode::Of('B'), TCode::Of(0));
         w.Literal('B');
       }},
      {"the window wraps; copies run across its end",
       [](TLH5Writer& w) {
         w.Block(0, AllBytesAndTwoMatches(), AllOffsets());
         std::uint32_t x = 1;
         for (int round = 0; round < 5; ++round) {
           for (int i = 0; i < 3000; ++i) w.Literal(static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16));
           w.Match(256, 8191);
           w.Match(5, 8190);
           w.Match(256, 300 + round);
         }
       }},
  };
  for (const Case& c : cases) {
    TLH5Writer w;
    c.write(w);
    const TRun run = RunLH5(w.Bits.Finish(), static_cast<std::int32_t>(w.Expected.size()));
    EXPECT_EQ(run.Output, w.Expected) << c.name;
  }
}

TEST(LH5Streams, ALastMatchIsCopiedWholePastTheExpandedSize) {
  TLH5Writer w;
  w.Block(2, TCode::WithLengths(LH5::SymbolCount, {{'A', 1}, {MatchSymbol(10), 1}}), TCode::Of(0));
  w.Literal('A');
  w.Match(10, 0);
  EXPECT_EQ(RunLH5(w.Bits.Finish(), 3).Output, Bytes(11, 'A'));
}

TEST(LH5Streams, MissingBytesDecodeAsZeroBitsWithoutError) {
  // Zero bits are a block of 65,536 symbols that are all the byte 0.
  EXPECT_EQ(RunLH5({}, 70000).Output, Bytes(70000, 0));

  // A stream cut in the middle decodes on to the expanded size.
  Bytes stream = StreamOf("text");
  const Bytes expected = ReadFileBytes(DataDir / "text.bin");
  stream.resize(stream.size() / 2);
  const TRun run = RunLH5(stream, static_cast<std::int32_t>(expected.size()));
  ASSERT_GE(run.Output.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 2000, run.Output.begin()));
  EXPECT_NE(static_cast<std::uint32_t>(run.Checksum), ByteSum(expected));
}

// ---------------------------------------------------------------------------
// What the bit reader takes from the source: two bytes beyond the last byte
// holding bits of the last code word, zeros in place of bytes that are not
// there, and no request to the source before a byte is needed.

TEST(LH5Reader, TakesTwoBytesBeyondTheLastCodeWord) {
  // Header of single-symbol codes: 52 bits, so the last code word ends in
  // byte 6; then a match whose offset adds 4 extra bits: 56 bits, byte 6 too.
  TLH5Writer singles;
  singles.Block(1, TCode::Of('A'), TCode::Of(0));
  singles.Literal('A');
  TLH5Writer withExtra;
  withExtra.Block(1, TCode::Of(MatchSymbol(5)), TCode::Of(5));
  withExtra.Match(5, 16 + 3);
  ASSERT_EQ(singles.Bits.BitsWritten(), 52u);
  ASSERT_EQ(withExtra.Bits.BitsWritten(), 56u);

  struct Case {
    const char* name;
    TLH5Writer& writer;
    std::size_t padding;     // stored bytes after the stream
    std::int32_t extraSize;  // compressed size beyond the stored bytes
    int reads;               // reads of one byte each, the last may deliver none
    std::int64_t position;
  };
  const Case cases[] = {
      {"padded stream: two bytes beyond", singles, 5, 0, 9, 9},
      {"code word ending on a byte boundary", withExtra, 5, 0, 9, 9},
      {"stored bytes end: one more request, then a zero byte", singles, 0, 3, 8, 7},
      {"compressed size used up: no request", singles, 0, 0, 7, 7},
  };
  for (const Case& c : cases) {
    Bytes stream = c.writer.Bits.Finish();
    ASSERT_EQ(stream.size(), 7u);
    stream.resize(stream.size() + c.padding, 0xFF);
    const TRun run = RunLH5(stream, static_cast<std::int32_t>(c.writer.Expected.size()), 1,
                            static_cast<std::int32_t>(stream.size()) + c.extraSize);
    EXPECT_EQ(run.Output, c.writer.Expected) << c.name;
    EXPECT_EQ(run.Reads, c.reads) << c.name;
    EXPECT_EQ(run.Position, c.position) << c.name;
  }
}

// With reads of any size, the source is asked only for the chunks that hold
// the bytes a byte-at-a-time reader takes: the stream and its two bytes beyond.
TEST(LH5Reader, BulkReadingAsksForNoChunkEarly) {
  Bytes stream = StreamOf("text");
  const auto expandedSize = static_cast<std::int32_t>(ReadFileBytes(DataDir / "text.bin").size());
  const std::size_t taken = stream.size() + 2;
  stream.resize(stream.size() + 64, 0xFF);
  ASSERT_EQ(RunLH5(stream, expandedSize, 1).Position, static_cast<std::int64_t>(taken));
  // Chunks that end just before, at and just after the last byte taken.
  std::vector<std::int32_t> chunks = {7, 8, 100};
  for (std::size_t k : {2u, 3u, 5u})
    for (std::size_t near : {taken - 1, taken, taken + 1}) chunks.push_back(static_cast<std::int32_t>(near / k));
  for (std::int32_t chunk : chunks) {
    const TRun run = RunLH5(stream, expandedSize, chunk);
    EXPECT_EQ(run.Reads, static_cast<int>((taken + chunk - 1) / chunk)) << "chunk " << chunk;
  }
}

// Literals of nine bits each: a byte-at-a-time reader fetches stored byte k
// while decoding the first literal that ends at bit 8 (k - 2) + 1 or later,
// and the output buffer is written when literal 8192 m arrives. A refill in
// the same literal comes before the write.
TEST(LH5Reader, RefillsAndWritesComeInTheOrderOfAByteAtATimeDecoder) {
  TLH5Writer w;
  w.Block(0, AllBytesAndTwoMatches(), AllOffsets());
  const std::size_t headerBits = w.Bits.BitsWritten();
  const std::size_t literals = 40000;
  for (std::size_t i = 0; i < literals; ++i) w.Literal(static_cast<std::uint8_t>(i * 7));
  const Bytes stream = w.Bits.Finish();

  std::vector<std::pair<std::size_t, std::string>> events;  // (literal, event), stable-sorted below
  for (std::size_t k = 8192; k < stream.size(); k += 8192) {
    std::size_t i = 0;
    while (headerBits + 9 * (i + 1) < 8 * (k - 2) + 1) ++i;
    const std::string n = std::to_string(std::min<std::size_t>(8192, stream.size() - k));
    events.emplace_back(i, "r" + n + ":" + n);
  }
  for (std::size_t m = 1; 8192 * m < literals; ++m) events.emplace_back(8192 * m, "w8192");
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> expected = {"r8192:8192"};
  for (const auto& e : events) expected.push_back(e.second);
  expected.push_back("w" + std::to_string(literals % 8192));

  std::vector<std::string> log;
  TRecordingStream source(stream, log), dest({}, log);
  TCodecSettings component;
  std::int32_t checksum = 0;
  RunCodec(component, dest, source, static_cast<std::int32_t>(stream.size()), static_cast<std::int32_t>(literals),
           cmLH5, checksum, TCodecDirection::Expand, TSourceScrambling::None);
  EXPECT_EQ(log, expected);
  EXPECT_EQ(dest.Bytes(), w.Expected);
}

TEST(LH5Reader, ExpandedSizeZeroReadsNothingNegativeReadsTwoBytes) {
  const Bytes stream = StreamOf("text");
  const TRun zero = RunLH5(stream, 0, 1);
  EXPECT_EQ(zero.Reads, 0);
  EXPECT_TRUE(zero.Output.empty());
  const TRun negative = RunLH5(stream, -1, 1);
  EXPECT_EQ(negative.Reads, 2);
  EXPECT_TRUE(negative.Output.empty());
}

// A cancelled refill ends the input for good, though its bytes wait in the
// engine's buffer: the result is that of a stream cut before them.
TEST(LH5Reader, CancellationEndsTheInput) {
  const Bytes stream = StreamOf("text");
  const auto expandedSize = static_cast<std::int32_t>(ReadFileBytes(DataDir / "text.bin").size());
  for (int cancelAt : {1, 2, 5}) {
    int calls = 0;
    const TRun cancelled = RunLH5(stream, expandedSize, 1000, std::nullopt, [&](std::int32_t& percent) {
      if (++calls == cancelAt) percent = -1;
    });
    const Bytes cut(stream.begin(), stream.begin() + 1000 * (cancelAt - 1));
    EXPECT_EQ(cancelled.Reads, cancelAt);
    EXPECT_EQ(calls, cancelAt);
    EXPECT_EQ(cancelled.Output, RunLH5(cut, expandedSize).Output) << "cancel at " << cancelAt;
  }
}

// ---------------------------------------------------------------------------
// Bad block headers.

TEST(LH5Headers, BadTablesRaiseBadDecodeTable) {
  struct Case {
    const char* name;
    std::function<void(TLH5Writer&)> write;
  };
  const auto codeLengthCode = [](TLH5Writer& w, std::vector<std::uint8_t> lengths) {
    w.Bits.Put(1, 16);
    w.PutSmallLengths(lengths, 5, lengths.size() >= 3);
  };
  const auto singleCodeLengthCode = [](TLH5Writer& w, unsigned item) {
    w.Bits.Put(1, 16);
    w.Bits.Put(0, 5);
    w.Bits.Put(item, 5);
  };
  const Case cases[] = {
      {"code-length code with one length-1 symbol", [&](TLH5Writer& w) { codeLengthCode(w, {1}); }},
      {"code-length code with a length of 17",
       [&](TLH5Writer& w) {
         codeLengthCode(w, {17, 1});
       }},
      {"code-length code of zero lengths",
       [&](TLH5Writer& w) {
         codeLengthCode(w, {0, 0, 0});
       }},
      {"code-length code filling the code space twice",
       [&](TLH5Writer& w) {
         codeLengthCode(w, {1, 1, 1, 1});
       }},
      {"single code-length symbol outside its alphabet",
       [&](TLH5Writer& w) { singleCodeLengthCode(w, LH5::LengthCodeCount); }},
      {"literal code with one length-1 symbol",
       [&](TLH5Writer& w) {
         singleCodeLengthCode(w, 3);  // every item is length 1
         w.Bits.Put(1, 9);
       }},
      {"literal lengths running past 511 entries",
       [&](TLH5Writer& w) {
         singleCodeLengthCode(w, 2);  // every item is a run of 20 + 9 bits zeros
         w.Bits.Put(511, 9);
         w.Bits.Put(500, 9);
       }},
      {"single literal/length symbol outside its alphabet",
       [&](TLH5Writer& w) {
         singleCodeLengthCode(w, 0);
         w.Bits.Put(0, 9);
         w.Bits.Put(LH5::SymbolCount, 9);
       }},
      {"offset code with one length-1 symbol",
       [&](TLH5Writer& w) {
         singleCodeLengthCode(w, 0);
         w.Bits.Put(0, 9);
         w.Bits.Put('A', 9);
         w.PutSmallLengths({1}, 4, false);
       }},
      {"single offset symbol outside its alphabet",
       [&](TLH5Writer& w) {
         singleCodeLengthCode(w, 0);
         w.Bits.Put(0, 9);
         w.Bits.Put('A', 9);
         w.Bits.Put(0, 4);
         w.Bits.Put(14, 4);
       }},
      {"bad second block after good output",
       [&](TLH5Writer& w) {
         w.Block(1, TCode::Of('A'), TCode::Of(0));
         w.Literal('A');
         codeLengthCode(w, {1});
       }},
  };
  for (const Case& c : cases) {
    TLH5Writer w;
    c.write(w);
    try {
      RunLH5(w.Bits.Finish(), 100);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const ELZHBadDecodeTable& e) {
      EXPECT_EQ(e.Message(), "Bad decode table in archive!") << c.name;
    }
  }
}

TEST(LH5Headers, BadTableOfALockedEntryIsInvalidKey) {
  TLH5Writer w;
  w.Bits.Put(1, 16);
  w.PutSmallLengths({1}, 5, false);
  const std::int32_t key = 0x01020304;
  TTestEntry entry("bad.bin", Scramble(w.Bits.Finish(), key), cmLH5);
  entry.OriginalSize = 100;
  entry.LockFlag = LockScrambled;
  const Bytes archive = BuildArchive({entry});
  TKavraInstCompress component(nullptr);
  component.Key = key;
  rtl::TMemoryStream source(archive), dest;
  EXPECT_THROW(component.ExtractEntry(source, dest, "bad.bin"), EInvalidKey);
}

// ---------------------------------------------------------------------------
// Allocation failures: the error passes out and every block is released.

TEST(LH5Memory, FailedAllocationReleasesEverything) {
  const Bytes stream = StreamOf("text");
  const auto expandedSize = static_cast<std::int32_t>(ReadFileBytes(DataDir / "text.bin").size());
  // Let one more allocation succeed each time until the run gets through.
  bool done = false;
  int allowed = 0;
  for (; !done && allowed < 50; ++allowed) {
    const TMemoryCounter memory(allowed);
    try {
      EXPECT_EQ(RunLH5(stream, expandedSize).Output.size(), static_cast<std::size_t>(expandedSize));
      done = true;
    } catch (const rtl::EOutOfMemory&) {
    }
    EXPECT_EQ(memory.Live(), 0) << allowed << " allocations allowed";
  }
  EXPECT_TRUE(done);
  EXPECT_GE(allowed, 4);  // the engine's two buffers and the decoder's arrays
}

}  // namespace
