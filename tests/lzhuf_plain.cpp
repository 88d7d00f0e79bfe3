/*
 * Expands adaptive-Huffman literals and matches bit by bit. The expansion loop asks the decoder
 * for a symbol, and for a position after a match symbol; the decoder draws bits from a 16-bit
 * buffer fed by the byte source, and adjusts its tree after each symbol. The source and the loop
 * share one run record: the source logs the output size at each delivering read, so a symbol's
 * bytes must be appended before the next symbol is decoded.
 */
#include "lzhuf_plain.h"

#include <algorithm>
#include <array>

namespace testing_support {
namespace {

constexpr int N = 4096;                      // ring size
constexpr int F = 60;                        // longest match
constexpr int THRESHOLD = 2;                 // shortest match less one
// Literals take symbols 0 to 255; symbols 256 to 313 stand for match lengths 3 to 60.
constexpr int N_CHAR = 256 - THRESHOLD + F;  // 314 symbols
constexpr int T = N_CHAR * 2 - 1;            // 627 tree positions
constexpr int R = T - 1;                     // the root
constexpr unsigned MAX_FREQ = 0x8000;

// The engine's byte source, step by step: a buffer refilled by reads of at
// most 8,192 bytes, a progress call after every read that delivered bytes,
// and the end flag.
class TPlainSource {
 public:
  TPlainSource(const TPlainInput& input, TPlainRun& run)
      : FInput(input), FRun(run), FRemaining(static_cast<std::int64_t>(input.Stored.size())) {}

  bool Ended() const { return FEnded; }

  std::uint8_t ReadCodecByte() {
    if (FPos < FBuffer.size()) return FBuffer[FPos++];
    // The flag is raised first and lowered only when a fresh byte is delivered. After a cancelled
    // read the chunk stays buffered with the flag still up, so later calls hand out its bytes as
    // ended input until it is used up and the next read asks again.
    FEnded = true;
    if (FRemaining == 0) return 0;
    FChunk = std::min(FChunk, FRemaining);
    const std::int64_t n = std::min<std::int64_t>(
        {FChunk, FInput.ReadSize, static_cast<std::int64_t>(FInput.Stored.size()) - FRun.SourceEnd});
    if (n <= 0) return 0;
    FRemaining -= n;
    const auto first = FInput.Stored.begin() + FRun.SourceEnd;
    FBuffer.assign(first, first + n);
    FRun.SourceEnd += n;
    FPos = 0;
    FRun.WrittenAtProgress.push_back(static_cast<std::int64_t>(FRun.Output.size()));
    if (FInput.Cancels && FInput.Cancels(FCalls++)) return 0;
    FEnded = false;
    return FBuffer[FPos++];
  }

 private:
  const TPlainInput& FInput;
  TPlainRun& FRun;
  std::int64_t FRemaining;
  std::int64_t FChunk = 8192;
  std::vector<std::uint8_t> FBuffer;
  std::size_t FPos = 0;
  bool FEnded = false;
  int FCalls = 0;
};

// The upper six bits of a position, and the length of their code, for the
// first 8 bits of it (the tables d_code and d_len).
struct TPositionCode {
  int Upper, Length;
};

TPositionCode PositionCode(unsigned i) {
  if (i < 0x20) return {0, 3};
  if (i < 0x50) return {1 + static_cast<int>(i - 0x20) / 16, 4};
  if (i < 0x90) return {4 + static_cast<int>(i - 0x50) / 8, 5};
  if (i < 0xC0) return {12 + static_cast<int>(i - 0x90) / 4, 6};
  if (i < 0xF0) return {24 + static_cast<int>(i - 0xC0) / 2, 7};
  return {48 + static_cast<int>(i - 0xF0), 8};
}

class TPlainDecoder {
 public:
  explicit TPlainDecoder(TPlainSource& source) : FSource(source) { StartHuff(); }

  int DecodeChar() {
    unsigned c = son[R];
    while (c < T) c = son[c + GetBit()];
    c -= T;
    Update(static_cast<int>(c));
    return static_cast<int>(c);
  }

  int DecodePosition() {
    const unsigned i = GetByte();
    const TPositionCode code = PositionCode(i);
    const unsigned j = static_cast<unsigned>(code.Length) - 2;
    // The first byte holds the whole upper code plus the first of the six lower bits. For 0x55 the
    // upper part is 4 and the length 5, so j is 3: the leftover bits 101 followed by, say, 011
    // give 43, and the position is 4 * 64 + 43 = 299.
    return code.Upper << 6 | static_cast<int>(((i << j) | GetBits(j)) & 0x3F);
  }

 private:
  // The bit buffer: 16 bits, the next one at the top; one byte is taken
  // before any read that finds 8 or fewer.
  void Refill() {
    if (bitcount > 8) return;
    unsigned b = FSource.ReadCodecByte();
    // Tested after the read, because a cancelled chunk still yields its real bytes, which must
    // count as zero bits.
    if (FSource.Ended()) b = 0;
    bitbuf = static_cast<std::uint16_t>(bitbuf | b << (8 - bitcount));
    bitcount += 8;
  }

  unsigned GetBits(unsigned n) {
    Refill();
    const unsigned v = bitbuf >> (16 - n);
    bitbuf = static_cast<std::uint16_t>(bitbuf << n);
    bitcount -= n;
    return v;
  }
  unsigned GetBit() { return GetBits(1); }
  unsigned GetByte() { return GetBits(8); }

  void StartHuff() {
    for (int i = 0; i < N_CHAR; ++i) {
      freq[i] = 1;
      // A son of T or more marks a leaf for symbol son - T; a smaller one is the first of two
      // adjacent children.
      son[i] = static_cast<std::int16_t>(i + T);
      prnt[i + T] = static_cast<std::int16_t>(i);
    }
    for (int i = 0, j = N_CHAR; j <= R; i += 2, ++j) {
      freq[j] = static_cast<std::uint16_t>(freq[i] + freq[i + 1]);
      son[j] = static_cast<std::int16_t>(i);
      prnt[i] = prnt[i + 1] = static_cast<std::int16_t>(j);
    }
    // A sentinel above any real frequency, which stops the search in Update at the root.
    freq[T] = 0xFFFF;
    prnt[R] = 0;
  }

  // Halves the leaf frequencies and builds the tree anew.
  void Reconst() {
    int j = 0;
    for (int i = 0; i < T; ++i) {
      if (son[i] >= T) {
        // Rounding up keeps a frequency of 1 at 1, so no leaf drops to zero.
        freq[j] = static_cast<std::uint16_t>((freq[i] + 1) / 2);
        son[j] = son[i];
        ++j;
      }
    }
    for (int i = 0, k, jj = N_CHAR; jj < T; i += 2, ++jj) {
      const unsigned f = static_cast<unsigned>(freq[i]) + freq[i + 1];
      // Finds the slot after the last frequency not above f, keeping the array in ascending order.
      // It stops at i + 1 at the latest, since f exceeds both of its children.
      for (k = jj - 1; f < freq[k]; --k) {
      }
      ++k;
      std::copy_backward(freq.begin() + k, freq.begin() + jj, freq.begin() + jj + 1);
      std::copy_backward(son.begin() + k, son.begin() + jj, son.begin() + jj + 1);
      freq[k] = static_cast<std::uint16_t>(f);
      son[k] = static_cast<std::int16_t>(i);
    }
    for (int i = 0; i < T; ++i) {
      const int k = son[i];
      prnt[k] = static_cast<std::int16_t>(i);
      if (k < T) prnt[k + 1] = static_cast<std::int16_t>(i);
    }
  }

  void Update(int c) {
    if (freq[R] == MAX_FREQ) Reconst();
    int k = prnt[c + T];
    do {
      const unsigned f = ++freq[k];
      // Order is restored by swapping with the last node of the old frequency: raising the first
      // of 3, 3, 3, 5 to 4 gives 3, 3, 4, 5. The subtrees change places, so their parent links
      // must follow, and the climb goes on from the new place.
      if (f > freq[k + 1]) {
        int l = k + 1;
        while (f > freq[l + 1]) ++l;
        freq[k] = freq[l];
        freq[l] = static_cast<std::uint16_t>(f);
        const int a = son[k];
        prnt[a] = static_cast<std::int16_t>(l);
        if (a < T) prnt[a + 1] = static_cast<std::int16_t>(l);
        const int b = son[l];
        son[l] = static_cast<std::int16_t>(a);
        prnt[b] = static_cast<std::int16_t>(k);
        if (b < T) prnt[b + 1] = static_cast<std::int16_t>(k);
        son[k] = static_cast<std::int16_t>(b);
        k = l;
      }
      k = prnt[k];
    } while (k != 0);
  }

  TPlainSource& FSource;
  std::uint16_t bitbuf = 0;
  unsigned bitcount = 0;
  std::array<std::uint16_t, T + 1> freq{};
  std::array<std::int16_t, T + 1> son{};
  std::array<std::int16_t, T + N_CHAR> prnt{};
};

}  // namespace

TPlainRun PlainExpandLZHUF(const TPlainInput& Input, std::int32_t Count) {
  TPlainRun run;
  if (Count == 0) return run;
  TPlainSource source(Input, run);
  TPlainDecoder decoder(source);
  std::array<std::uint8_t, N> ring;
  ring.fill(' ');
  int r = N - F;
  // A negative count produces nothing, and a match that crosses the count is still copied whole.
  while (static_cast<std::int64_t>(run.Output.size()) < Count) {
    const int c = decoder.DecodeChar();
    if (c < 256) {
      run.Output.push_back(static_cast<std::uint8_t>(c));
      ring[r++] = static_cast<std::uint8_t>(c);
      r &= N - 1;
      continue;
    }
    const int i = (r - decoder.DecodePosition() - 1) & (N - 1);
    // Copying byte by byte lets a match read what it has just written: position 0 repeats the last
    // byte.
    for (int k = 0; k < c - 255 + THRESHOLD; ++k) {
      const std::uint8_t b = ring[(i + k) & (N - 1)];
      run.Output.push_back(b);
      ring[r++] = b;
      r &= N - 1;
    }
  }
  return run;
}

}  // namespace testing_support
