#include "codec/encode/huffman_lengths.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>

namespace InstCompress {

namespace {

constexpr int MaxSymbols = 512;

// Huffman's code lengths without a limit, for the used symbols Sorted[0..n)
// in increasing order of frequency, by the two-queue method: the leaves wait
// in their sorted order and the merged nodes in the order they are made,
// which is increasing too, so the two lightest nodes are always at the fronts
// of the two queues. Node i < n is leaf i; node n + k is the k-th merged
// node, made after both its children, so depths can be set from the root
// down by decreasing index. Returns the longest length.
//
// Most blocks need no limit: their plain lengths are at most 16 bits, and
// then they are also the optimal limited ones. This takes some n steps where
// package-merge takes n x MaxLength; under the fuzzers' instrumentation the
// encoders spent an eighth of their time in package-merge.
int PlainCodeLengths(const std::uint32_t* Freq, const std::uint16_t* Sorted, int n, std::uint8_t* Lengths) {
  std::array<std::uint64_t, MaxSymbols> merged;
  std::array<std::uint16_t, 2 * MaxSymbols> parent;
  int leaf = 0, taken = 0, made = 0;
  const auto weight = [&](int node) -> std::uint64_t { return node < n ? Freq[Sorted[node]] : merged[node - n]; };
  const auto lightest = [&] {
    return leaf < n && (taken == made || Freq[Sorted[leaf]] <= merged[taken]) ? leaf++ : n + taken++;
  };
  while (made < n - 1) {
    const int a = lightest();
    const int b = lightest();
    merged[made] = weight(a) + weight(b);
    parent[a] = parent[b] = static_cast<std::uint16_t>(n + made);
    ++made;
  }
  std::array<std::uint8_t, 2 * MaxSymbols> depth;
  const int root = 2 * n - 2;
  depth[root] = 0;
  int longest = 0;
  for (int node = root - 1; node >= 0; --node) {
    depth[node] = static_cast<std::uint8_t>(std::min(255, depth[parent[node]] + 1));
    if (node < n) {
      Lengths[Sorted[node]] = depth[node];
      longest = std::max<int>(longest, depth[node]);
    }
  }
  return longest;
}

}  // namespace

// Package-merge (Larmore and Hirschberg). The used symbols, sorted by
// frequency, are the coins of every denomination 2^-1 .. 2^-MaxLength. Going
// from the smallest denomination up, adjacent pairs of a level's list are
// packaged and merged with the coins into the next level's list; the first
// 2n - 2 items of the top list are the cheapest selection whose value is n - 1,
// and a symbol's code length is the number of levels at which its coin is
// selected. Because each list holds the coins in their sorted order, the
// selection at a level takes its first k coins, so a level need only record,
// for each item, whether it is a coin: walking back down, the packages selected
// at one level decide how many items are selected at the level below.
//
// The usual alternative builds an unlimited Huffman tree and then moves leaves
// up until the Kraft sum fits; it is not optimal when the limit bites, and the
// alphabets here (at most 510 symbols) are small enough for package-merge's
// n x MaxLength work.
void LimitedCodeLengths(const std::uint32_t* Freq, int SymbolCount, int MaxLength, std::uint8_t* Lengths) {
  constexpr int MaxLevels = 16;
  std::array<std::uint16_t, MaxSymbols> used;
  int n = 0;
  for (int s = 0; s < SymbolCount; ++s) {
    Lengths[s] = 0;
    if (Freq[s] != 0) used[n++] = static_cast<std::uint16_t>(s);
  }
  if (n == 0) return;
  if (n == 1) {
    Lengths[used[0]] = 1;
    return;
  }
  std::stable_sort(used.begin(), used.begin() + n, [Freq](auto a, auto b) { return Freq[a] < Freq[b]; });
  if (PlainCodeLengths(Freq, used.data(), n, Lengths) <= MaxLength) return;
  std::fill(Lengths, Lengths + SymbolCount, 0);

  // For every level, from the deepest (index 0) up: each item's weight and
  // whether it is a coin. A list holds at most 2n - 1 items.
  static thread_local std::array<std::array<std::uint64_t, 2 * MaxSymbols>, MaxLevels> weight;
  static thread_local std::array<std::array<bool, 2 * MaxSymbols>, MaxLevels> isCoin;
  std::array<int, MaxLevels> size{};
  const int levels = std::min(MaxLength, MaxLevels);
  for (int level = 0; level < levels; ++level) {
    int coin = 0, pair = 0, out = 0;
    const int pairs = level == 0 ? 0 : size[level - 1] / 2;
    while (coin < n || pair < pairs) {
      const std::uint64_t pairWeight =
          pair < pairs ? weight[level - 1][2 * pair] + weight[level - 1][2 * pair + 1] : UINT64_MAX;
      if (coin < n && Freq[used[coin]] <= pairWeight) {
        weight[level][out] = Freq[used[coin++]];
        isCoin[level][out++] = true;
      } else {
        weight[level][out] = pairWeight;
        isCoin[level][out++] = false;
        ++pair;
      }
      if (out == 2 * n - 2 && level == levels - 1) break;
    }
    size[level] = out;
  }

  int take = 2 * n - 2;
  for (int level = levels - 1; level >= 0 && take > 0; --level) {
    int coins = 0;
    for (int i = 0; i < take; ++i) coins += isCoin[level][i];
    for (int i = 0; i < coins; ++i) ++Lengths[used[i]];
    take = 2 * (take - coins);
  }
}

}  // namespace InstCompress
