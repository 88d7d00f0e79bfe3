// LZHUF decoder: LZSS over a 4096-byte ring with matches of 3 to 60 bytes.
//
// Literals (0-255) and match lengths (symbols 256-313 for lengths 3-60) share
// one adaptive Huffman tree; a match's position in the ring has its upper six
// bits coded by a fixed prefix code and its lower six bits stored plain. Bits
// are taken most significant first. The stream has no end marker: the caller
// passes the number of bytes to produce, and missing input reads as zero
// bits. -lh1- of LHA archivers is the same coding over a ring that starts out
// as all spaces, so the whole ring is filled with spaces here. The ring is
// laid out as a straight history that output is decoded into (codec/history.h).
//
// The tree and its views. The tree's 627 nodes sit at positions 0 to 626 of
// flat tables, in order of frequency; the root is at 626. Everything else
// about the tree is a view of those positions, and these must agree
// (CheckLZHUFTree checks them all; the tests run it through LZHUFTreeProbe):
// - Freq (LZFreq): the frequency of the node at each position. It never falls
//   from one position to the next, and a node's frequency is the sum of its
//   children's. Sentinels of 0xFFFF follow the root.
// - Child (LZChild): for a node, the position of its first child; the second
//   child is at the next position. For a leaf, its leaf entry, 627 + 2 x the
//   symbol: leaf entries are spaced two apart like a pair of children, so that
//   code that handles "the entry and the next one" needs no test for a leaf.
//   The pairs of children are fixed: positions 2i and 2i + 1 are always
//   siblings, so a first child always sits at an even position, and k & 1
//   tells which child of its parent position k is (the steps rely on this).
// - Parent (LZParent): the parent's position, for each position and for each
//   leaf entry (the entry after a leaf's is a spare); the root's is 0.
// - Step: for each position k and bit b, the Child entry reached through k's
//   child b, Child[Child[k] + b], or Child[k] itself when k is a leaf. The
//   walk reads two levels at once from it.
// - Top: for each value of the first six bits, the positions the walk passes
//   on its first six levels (its path), where it goes on, and how many levels
//   it took (fewer at a leaf). TopPlace tells, for a position on a path, which
//   entries hold it; TopLowest is a position at or below every one on a path.
//
// Terms used throughout:
// - The walk: decoding a symbol, from the root down to a leaf, one bit per
//   level, taking the first six levels from Top and then two a step.
// - The count: after a symbol is decoded, the frequency of every node on the
//   path from its leaf to the root goes up by one (UpdateLZHUFTree). The walk
//   passes the path to the count in pairs of positions, so that it needs no
//   Parent lookups while the path holds.
// - A move: a node whose frequency has just passed the next position's
//   swaps places with the last node of the run of its old frequency, each
//   taking its subtree along (MoveLZHUFNode). Positions keep their parents,
//   so this keeps Freq in order and the tree a Huffman tree.
// - The climb: the count from a position up to the root through Parent
//   (ClimbLZHUFTree), where a move has taken the path's node under another
//   parent and the walk's path no longer applies.
// - The spare position: LZSpareNode, a position past the sentinels that the
//   count is given in place of a missing last node when a path has an odd
//   number of levels; its frequency means nothing and it never moves.
// - The rebuild: when the root's frequency reaches 0x8000, every leaf's
//   frequency is halved and the tree is built anew (RebuildLZHUFTree).
#include "codec/lzhuf.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "codec/bit_reader.h"
#include "codec/engine.h"
#include "codec/history.h"
#include "codec/lzhuf_format.h"
#include "rtl/memory.h"

namespace InstCompress {
namespace {

// The ring is kept as a straight history: the last LZRingSize bytes before
// the write position, followed by room that output is decoded into. When the
// room is used up, the last LZRingSize bytes move back to the start. A ring
// position counted back from the write position is then a plain offset back,
// and since the ring starts out all spaces, where in it writing starts
// (4036) makes no difference.
constexpr int LZDecodeRoom = 32 * 1024;
// Moves of 16 bytes may write this far past a symbol's bytes (more than
// CopyMatch does), and a match may start just below the end of the room.
constexpr int LZCopyOverrun = 16;
static_assert(LZCopyOverrun >= MatchCopyOverrun);
constexpr std::size_t LZRingAlloc = HistoryBufferSize(LZRingSize, LZDecodeRoom, LZMaxMatch + LZCopyOverrun);

// The deepest a leaf can be in a Huffman tree whose frequencies, each 1 or
// more, add up to total. On the path to the deepest leaf every node weighs
// at least as much as the two below it on the path together (the sibling of
// a node on the path is never lighter than that node's child on the path),
// so a leaf d levels deep needs a total of at least the Fibonacci number
// F(d + 2).
constexpr int DeepestHuffmanLeaf(std::uint32_t total) {
  std::uint32_t below = 1, at = 2;  // F(d + 1), F(d + 2)
  int d = 1;
  for (; below + at <= total; ++d) {
    const std::uint32_t next = below + at;
    below = at;
    at = next;
  }
  return d;
}

// Bits of the longest code and its position of 8 + 6 bits. The moves keep
// the tree a Huffman tree, and the rebuild makes one; the root weighs at
// most LZMaxFreq when a symbol is decoded, so no code is longer than 21 bits
// although the tree has 314 leaves.
constexpr int LZPositionBits = 14;
constexpr int LZLongestCodeBits = DeepestHuffmanLeaf(LZMaxFreq) + LZPositionBits;
// Bytes the engine's buffer must hold for the reader to take them early: the
// reader runs up to BitWindowMostBits bits ahead, and its last load reads
// BulkLoadBytes bytes.
constexpr int LZReadAhead = (LZLongestCodeBits + BitWindowMostBits) / 8 + BulkLoadBytes;

// The position code: the first 8 bits of a position select the upper six
// bits (d_code) and tell how many of the 8 belong to that code (d_len).
struct TPositionCode {
  std::uint8_t Upper;
  std::uint8_t Length;
};

constexpr std::array<TPositionCode, 256> MakePositionCodes() {
  std::array<TPositionCode, 256> codes{};
  for (int upper = 0; upper < 64; ++upper) {
    const TLZPositionCode code = LZPositionCodes[upper];
    const int share = 1 << (8 - code.Length);
    for (int i = 0; i < share; ++i) codes[code.Bits * share + i] = {static_cast<std::uint8_t>(upper), code.Length};
  }
  return codes;
}

constexpr std::array<TPositionCode, 256> PositionCodes = MakePositionCodes();

// LZFreq has a sentinel 0xFFFF after the root, so that the root never moves,
// and more entries past it so that the run scan may read eight at a time.
// (The root's frequency, above every other, ends each run before it.)
constexpr int LZFreqEntries = LZTreeSize + 7;
// A spare position past the sentinels, counted in place of a path's missing
// last node: the 0xFFFF after it means it never moves.
constexpr std::uint16_t LZSpareNode = LZTreeSize + 4;

// The first six levels of the walk for each value of its first six bits.
// The walk below them goes two levels a step and stores its path in pairs,
// so the table's levels are a whole number of pairs.
constexpr int LZTopBits = 6;
static_assert(LZTopBits % 2 == 0);
constexpr int LZTopEntries = 1 << LZTopBits;
struct alignas(16) TLZHUFTopEntry {
  std::uint16_t Path[LZTopBits];  // the positions of those levels, LZSpareNode after a leaf
  std::uint16_t Next;             // the leaf reached, or the first position below the last level
  std::uint8_t Levels;            // the bits taken
  std::uint8_t Entries;           // the path entries filled: Levels rounded up to a pair
};

// The tree's tables in one block, so that a single base register reaches
// all of them at fixed offsets; the walk and the update use more values than
// x86 has registers for. Entries are unsigned and positions are size_t, so
// that an entry just loaded indexes the next load as it is: the walk and the
// climb chain loads, and an extension between them would lengthen every link.
struct TLZHUFTree {
  std::uint16_t Freq[LZFreqEntries];  // LZFreq
  std::uint16_t Child[LZTreeSize];    // LZChild
  // The two-level steps of the tree walk: entry 2k + b is the LZChild entry
  // reached from position k through its child of bit b, LZChild[LZChild[k]
  // + b], or LZChild[k] itself when that is a leaf. A walk at a pair of
  // positions c, c + 1 thus reads the next two bits at once from entry 2c +
  // (the two bits). Each change of an LZChild entry updates the steps that
  // read it.
  alignas(4) std::uint16_t Step[2 * LZTreeSize];
  // LZParent: the parent's position for each position and each leaf. A
  // leaf's entry is followed by a spare one (LeafEntry).
  std::uint16_t Parent[LZTreeSize + 2 * LZSymbols];
  // The walk's first six levels (SetLZHUFTop), and a bound below every
  // position they pass: a move below it leaves them as they are.
  TLZHUFTopEntry Top[LZTopEntries];
  std::uint16_t TopLowest;
  // For a position on the first six levels, where Top holds it: the first
  // code of its range of entries, plus its level times LZTopEntries. Entries
  // go stale as the tree changes, so each is checked against Top before use.
  std::uint16_t TopPlace[LZTreeSize];
};

// The ring and the tree of one expansion. Every reference is null before
// the first allocation, so after a failure part way the destructor releases
// only what was allocated.
struct TLZHUFTables {
  std::uint8_t* LZRing = nullptr;
  TLZHUFTree* Tree = nullptr;

  TLZHUFTables() = default;
  TLZHUFTables(const TLZHUFTables&) = delete;
  TLZHUFTables& operator=(const TLZHUFTables&) = delete;
  ~TLZHUFTables() {
    rtl::FreeMem(Tree);
    rtl::FreeMem(LZRing);
  }

  void Allocate() {
    LZRing = static_cast<std::uint8_t*>(rtl::GetMem(LZRingAlloc));
    Tree = static_cast<TLZHUFTree*>(rtl::GetMem(sizeof(TLZHUFTree)));
  }
};

using TLZNode = std::size_t;  // a position, or a leaf (LeafEntry)

// A leaf's LZChild entry. Leaves are spaced two apart, like the two children
// of a node, so that a move sets the parent entries of the first child and
// the next one of whatever subtree it moves, without a test for a leaf (as
// likely as not); for a leaf the second entry is a spare.
constexpr TLZNode LeafEntry(int c) { return LZTreeSize + 2 * static_cast<TLZNode>(c); }
inline int LeafSymbol(TLZNode leaf) { return static_cast<int>((leaf - LZTreeSize) / 2); }

inline std::uint16_t NodeEntry(TLZNode k) { return static_cast<std::uint16_t>(k); }

// The two steps from position k.
inline void SetLZHUFSteps(TLZHUFTree& t, TLZNode k) {
  const TLZNode s = t.Child[k];
  const bool leaf = s >= LZTreeSize;
  t.Step[2 * k] = leaf ? NodeEntry(s) : t.Child[s];
  t.Step[2 * k + 1] = leaf ? NodeEntry(s) : t.Child[s + 1];
}

// Sets the table entries first to first + count - 1 from the level `from`
// down; their paths above it are the same and stay. The entries hold on to
// the LZChild entries of the positions they pass, so a move that swaps one
// of those sets its entries anew (UpdateLZHUFTop).
void SetLZHUFTopEntries(TLZHUFTree& t, unsigned first, unsigned count, int from) {
  TLZNode lowest = t.TopLowest;
  for (unsigned code = first; code < first + count; ++code) {
    TLZHUFTopEntry& e = t.Top[code];
    std::fill(e.Path + from, e.Path + LZTopBits, LZSpareNode);
    TLZNode c = t.Child[from == 0 ? TLZNode{LZRoot} : TLZNode{e.Path[from - 1]}];
    int levels = from;
    while (levels < LZTopBits && c < LZTreeSize) {
      const int below = LZTopBits - 1 - levels;
      const TLZNode k = c + ((code >> below) & 1);
      e.Path[levels] = NodeEntry(k);
      t.TopPlace[k] = static_cast<std::uint16_t>((code >> below << below) + levels * LZTopEntries);
      lowest = std::min(lowest, k);
      c = t.Child[k];
      ++levels;
    }
    e.Next = NodeEntry(c);
    e.Levels = static_cast<std::uint8_t>(levels);
    e.Entries = static_cast<std::uint8_t>((levels + 1) & ~1);
  }
  t.TopLowest = NodeEntry(lowest);
}

void SetLZHUFTop(TLZHUFTree& t) {
  t.TopLowest = LZRoot;
  SetLZHUFTopEntries(t, 0, LZTopEntries, 0);
}

// After a move that swapped the subtrees at positions k and l: sets anew the
// entries that pass either. Neither is the other's ancestor, so their
// ranges do not overlap.
[[gnu::noinline]] void UpdateLZHUFTop(TLZHUFTree& t, TLZNode k, TLZNode l) {
  for (const TLZNode moved : {k, l}) {
    const unsigned place = t.TopPlace[moved];
    const unsigned first = place % LZTopEntries;
    const int level = static_cast<int>(place / LZTopEntries);
    TLZHUFTopEntry& e = t.Top[first];
    if (level >= e.Levels || e.Path[level] != moved) continue;
    if (level == LZTopBits - 1)  // the last level: only the node below it changed
      e.Next = t.Child[moved];
    else
      SetLZHUFTopEntries(t, first, 1u << (LZTopBits - 1 - level), level + 1);
  }
}

// The steps from every position, and the table of the first six levels.
void SetLZHUFWalkTables(TLZHUFTree& t) {
  for (TLZNode k = 0; k < LZTreeSize; ++k) SetLZHUFSteps(t, k);
  SetLZHUFTop(t);
}

void InitLZHUFTree(TLZHUFTree& t) {
  for (TLZNode c = 0; c < LZSymbols; ++c) {
    t.Freq[c] = 1;
    t.Child[c] = NodeEntry(LeafEntry(static_cast<int>(c)));
    t.Parent[LeafEntry(static_cast<int>(c))] = NodeEntry(c);
  }
  for (TLZNode i = 0, j = LZSymbols; j < LZTreeSize; i += 2, ++j) {
    t.Freq[j] = static_cast<std::uint16_t>(t.Freq[i] + t.Freq[i + 1]);
    t.Child[j] = NodeEntry(i);
    t.Parent[i] = t.Parent[i + 1] = NodeEntry(j);
  }
  std::fill(t.Freq + LZTreeSize, t.Freq + LZFreqEntries, std::uint16_t{0xFFFF});
  t.Parent[LZRoot] = 0;
  std::fill(t.TopPlace, t.TopPlace + LZTreeSize, std::uint16_t{0xFFFF});
  SetLZHUFWalkTables(t);
}

// Halves the leaf frequencies (rounding up) and builds the tree again from
// the leaves in their present order: the node over positions i and i + 1,
// for i = 0, 2, 4, ..., goes after every node of equal or lower frequency.
// Those nodes come in order of frequency, so the new order is a merge of the
// leaves and the new nodes, a leaf first where frequencies are equal; a new
// node's frequency is known once both its children have their positions,
// which always come before its own. A 0xFFFF past the known entries of
// either list ends it, so the merge takes each entry without a branch on
// which list it comes from: that choice follows the data.
[[gnu::noinline, gnu::cold]] void RebuildLZHUFTree(TLZHUFTree& t) {
  std::uint16_t leafFreq[LZSymbols + 1], leafChild[LZSymbols + 1];
  TLZNode leaves = 0;
  // Each position is written at the next leaf's place, which only a leaf
  // moves on.
  for (TLZNode i = 0; i < LZTreeSize; ++i) {
    leafFreq[leaves] = static_cast<std::uint16_t>((t.Freq[i] + 1) / 2);
    leafChild[leaves] = t.Child[i];
    leaves += t.Child[i] >= LZTreeSize;
  }
  leafFreq[LZSymbols] = 0xFFFF;
  std::uint16_t nodeFreq[LZSymbols];
  std::fill(nodeFreq, nodeFreq + LZSymbols, std::uint16_t{0xFFFF});
  TLZNode leaf = 0, node = 0;
  for (TLZNode p = 0; p < LZTreeSize; ++p) {
    const std::uint16_t lf = leafFreq[leaf], nf = nodeFreq[node];
    const bool takeLeaf = lf <= nf;
    t.Freq[p] = takeLeaf ? lf : nf;
    t.Child[p] = takeLeaf ? leafChild[leaf] : NodeEntry(2 * node);
    leaf += takeLeaf;
    node += !takeLeaf;
    if (p & 1) nodeFreq[p / 2] = static_cast<std::uint16_t>(t.Freq[p - 1] + t.Freq[p]);
  }
  for (TLZNode i = 0; i < LZTreeSize; ++i) {
    const TLZNode s = t.Child[i];
    t.Parent[s] = t.Parent[s + 1] = NodeEntry(i);
  }
}

// The last position of the run of frequency f that starts at k. The
// frequencies are compared eight at a time, as two words of four: a lane of
// a word's XOR with the run's value is zero while the run goes on. Which
// word ends the run is selected rather than branched on, as runs of up to
// eight make nearly all of them.
inline TLZNode EndOfRun(const std::uint16_t* freq, TLZNode k, std::uint16_t f) {
  const std::uint64_t run = f * 0x0001000100010001u;
  for (TLZNode l = k;; l += 8) {
    std::uint64_t low, high;
    std::memcpy(&low, freq + l + 1, sizeof low);
    std::memcpy(&high, freq + l + 5, sizeof high);
    const std::uint64_t differLow = low ^ run, differHigh = high ^ run;
    if ((differLow | differHigh) != 0) {
      const std::uint64_t differ = differLow != 0 ? differLow : differHigh;
      const int equal =
          std::endian::native == std::endian::little ? std::countr_zero(differ) : std::countl_zero(differ);
      return l + (differLow != 0 ? 0 : 4) + static_cast<TLZNode>(equal / 16);
    }
  }
}

// A node at position k whose frequency has just become f, more than the next
// position's, moves past the run of nodes with its old frequency f - 1 (it
// lands before any node of frequency f). The node it displaces takes position
// k; each keeps its subtree, and each position keeps its parent. Returns the
// node's new position.
inline TLZNode MoveLZHUFNode(TLZHUFTree& t, TLZNode k, std::uint16_t f) {
  const auto below = static_cast<std::uint16_t>(f - 1);  // the frequency of k + 1 to l
  const TLZNode l = EndOfRun(t.Freq, k + 1, below);
  t.Freq[k] = below;
  t.Freq[l] = f;
  const TLZNode a = t.Child[k];
  t.Parent[a] = t.Parent[a + 1] = NodeEntry(l);
  const TLZNode b = t.Child[l];
  t.Child[l] = NodeEntry(a);
  t.Parent[b] = t.Parent[b + 1] = NodeEntry(k);
  t.Child[k] = NodeEntry(b);
  // The steps from k and l go with the subtrees; the steps from the parents
  // through k and l follow their new LZChild entries. Neither is the root,
  // which never moves.
  std::uint32_t stepsK, stepsL;
  std::memcpy(&stepsK, t.Step + 2 * k, sizeof stepsK);
  std::memcpy(&stepsL, t.Step + 2 * l, sizeof stepsL);
  std::memcpy(t.Step + 2 * k, &stepsL, sizeof stepsL);
  std::memcpy(t.Step + 2 * l, &stepsK, sizeof stepsK);
  t.Step[2 * TLZNode{t.Parent[k]} + (k & 1)] = NodeEntry(b);
  t.Step[2 * TLZNode{t.Parent[l]} + (l & 1)] = NodeEntry(a);
  if (l >= t.TopLowest) [[unlikely]]  // k < l: one of them may be on the first six levels
    UpdateLZHUFTop(t, k, l);
  return l;
}

// Adds one to the node at position k and to each of its ancestors, moving
// nodes as they outgrow their successors. The root's parent entry is 0.
inline void ClimbLZHUFTree(TLZHUFTree& t, TLZNode k) {
  do {
    const std::uint16_t f = ++t.Freq[k];
    if (f > t.Freq[k + 1]) k = MoveLZHUFNode(t, k, f);
    k = t.Parent[k];
  } while (k != 0);
}

// Counts the path entry k. Returns false when a move took the node under
// another parent: the climb from there has counted the rest.
inline bool CountLZHUFNode(TLZHUFTree& t, TLZNode k) {
  const std::uint16_t f = ++t.Freq[k];
  if (f > t.Freq[k + 1]) [[unlikely]] {
    const TLZNode l = MoveLZHUFNode(t, k, f);
    if (t.Parent[l] != t.Parent[k]) {
      ClimbLZHUFTree(t, t.Parent[l]);
      return false;
    }
  }
  return true;
}

// --- The probe: a check that the views agree, for the tests.
//
// Compiled only where the tests run (KVR_LZHUF_TREE_PROBE, set by
// codec/CMakeLists.txt): the launcher images carry no probe.
#ifdef KVR_LZHUF_TREE_PROBE

std::string LZHUFFault(const char* what, std::size_t at) { return std::string(what) + " at " + std::to_string(at); }

// The first disagreement among the tree's views, or an empty text.
[[gnu::noinline, gnu::cold]] std::string CheckLZHUFTree(const TLZHUFTree& t) {
  for (TLZNode k = 0; k < LZRoot; ++k)
    if (t.Freq[k] > t.Freq[k + 1]) return LZHUFFault("LZFreq falls", k);
  for (TLZNode k = LZTreeSize; k < LZFreqEntries; ++k)
    if (k != LZSpareNode && t.Freq[k] != 0xFFFF) return LZHUFFault("sentinel changed", k);
  if (t.Parent[LZRoot] != 0) return "the root's LZParent entry is not 0";
  std::uint8_t childOf[LZTreeSize + 2 * LZSymbols] = {};
  for (TLZNode k = 0; k < LZTreeSize; ++k) {
    const TLZNode s = t.Child[k];
    if (s >= LZTreeSize) {
      if ((s - LZTreeSize) % 2 != 0 || LeafSymbol(s) >= LZSymbols) return LZHUFFault("no leaf entry", k);
      if (t.Parent[s] != k) return LZHUFFault("a leaf's LZParent entry is not its position", k);
      if (t.Step[2 * k] != s || t.Step[2 * k + 1] != s) return LZHUFFault("the steps from a leaf are not the leaf", k);
      ++childOf[s];
      continue;
    }
    if (s % 2 != 0) return LZHUFFault("a first child at an odd position", k);
    if (s + 1 >= LZRoot) return LZHUFFault("the root as a child", k);
    if (t.Parent[s] != k || t.Parent[s + 1] != k) return LZHUFFault("the children's LZParent entries are not", k);
    if (t.Freq[k] != static_cast<std::uint16_t>(t.Freq[s] + t.Freq[s + 1]))
      return LZHUFFault("LZFreq is not the sum of the children's", k);
    if (t.Step[2 * k] != t.Child[s] || t.Step[2 * k + 1] != t.Child[s + 1]) return LZHUFFault("a stale step", k);
    ++childOf[s];
    ++childOf[s + 1];
  }
  for (TLZNode k = 0; k < LZRoot; ++k)
    if (childOf[k] != 1) return LZHUFFault("a position that is not one node's child", k);
  for (int c = 0; c < LZSymbols; ++c)
    if (childOf[LeafEntry(c)] != 1) return LZHUFFault("a symbol that is not one leaf", static_cast<std::size_t>(c));
  for (unsigned code = 0; code < LZTopEntries; ++code) {
    const TLZHUFTopEntry& e = t.Top[code];
    TLZNode c = t.Child[LZRoot];
    int levels = 0;
    for (; levels < LZTopBits && c < LZTreeSize; ++levels) {
      const int below = LZTopBits - 1 - levels;
      const TLZNode k = c + ((code >> below) & 1);
      if (e.Path[levels] != k) return LZHUFFault("a stale path in the top table", code);
      if (k < t.TopLowest) return LZHUFFault("a path below the top table's bound", code);
      if (t.TopPlace[k] != (code >> below << below) + static_cast<unsigned>(levels) * LZTopEntries)
        return LZHUFFault("a stale place of the top table", k);
      c = t.Child[k];
    }
    if (e.Levels != levels || e.Entries != ((levels + 1) & ~1) || e.Next != c)
      return LZHUFFault("a stale end in the top table", code);
    for (int level = levels; level < LZTopBits; ++level)
      if (e.Path[level] != LZSpareNode) return LZHUFFault("a path in the top table past a leaf", code);
  }
  return {};
}

// Checks the tree for the tests' probe, when one is set: always after a
// rebuild, else at every probe->Every-th point.
void ProbeLZHUFTree(const TLZHUFTree& t, bool Rebuilt) {
  TLZHUFTreeProbe* const probe = LZHUFTreeProbe;
  if (probe == nullptr) [[likely]]
    return;
  if (!Rebuilt && ++probe->Points % probe->Every != 0) return;
  ++probe->Checks;
  if (probe->Fault.empty()) probe->Fault = CheckLZHUFTree(t);
}

#else

void ProbeLZHUFTree(const TLZHUFTree&, bool) {}

#endif

// The rebuild, then the count of symbol c in the new tree, by the climb.
[[gnu::noinline, gnu::cold]] void RebuildAndCountLZHUF(TLZHUFTree& t, int c) {
  RebuildLZHUFTree(t);
  SetLZHUFWalkTables(t);
  ProbeLZHUFTree(t, true);
  ClimbLZHUFTree(t, t.Parent[LeafEntry(c)]);
}

// Counts symbol c once more: every node from its leaf up to the root gains
// one. The decoding passed the nodes to count in pairs from the root down,
// end[-1] being the leaf's position or LZSpareNode, so the count takes them
// from the path instead of chasing parent entries, also past a move within
// the same parent; a move under another parent leaves the path, and the
// climb goes on by the parent entries.
inline void UpdateLZHUFTree(TLZHUFTree& t, int c, const std::uint16_t* path, const std::uint16_t* end) {
  if (t.Freq[LZRoot] == LZMaxFreq) [[unlikely]] {
    RebuildAndCountLZHUF(t, c);
    return;
  }
  do {
    end -= 2;
    if (!CountLZHUFNode(t, end[1]) || !CountLZHUFNode(t, end[0])) return;
  } while (end != path);
  ++t.Freq[LZRoot];
}

// The bit reader (codec/bit_reader.h). The format reader holds a 16-bit
// buffer and takes one byte before any read that finds 8 or fewer bits in
// it; when that byte is the first past the engine's input buffer, the engine
// refills from the source (reporting progress, possibly cancelling). While
// the engine's buffer holds enough bytes for a whole symbol and its position,
// this reader takes them early in bulk. Held() follows the format reader's
// count (LZBitCount): the bytes beyond it in the window were taken early,
// and a byte the format reader would take next is fetched from the engine
// only when the window has none of those left, so the engine sees its
// refills at the same points of the output.
//
// Both readers take whole bytes and the same bits, so the format reader's
// count is Count less a multiple of 8. It is below 16 after every read, and
// 8 or more after any one-bit read: Low, whether it is below 8, tells it
// apart. Between positions only a match's position can leave it low.
//
// While reading ahead, the reader keeps its own copy of the engine's InPos
// (In); the exact reads work on the engine's. ExpandLZHUF never takes the
// object's address, so the compiler keeps its fields in registers.
struct TLZHUFBits : TBitReader {
  bool Low = true;  // whether the format reader holds fewer than 8 bits
  std::uint8_t* In = nullptr;
  // The last In that may read ahead: LZReadAhead bytes before the end of the
  // engine's buffer, or none (0) once the input has ended. Only a refill
  // changes either, and refills come only in exact reads.
  std::uintptr_t AheadLimit = 0;

  // Of the bits in the window, those the format reader would hold.
  std::uint32_t Held() const { return (Count & 7) + (Low ? 0 : 8); }

  // --- Exact reads, one byte at a time, near the end of the engine's buffer.

  std::uint32_t ReadExactly(std::uint32_t n) {
    std::uint32_t held = Held();
    if (held <= 8) {
      if (Count == held) AppendCodecByte<TInputEnd::WhileReported>();
      held += 8;
    }
    Low = held - n < 8;
    return Take(n);
  }

  // --- Reads ahead, while the engine's buffer holds LZReadAhead bytes.

  void Fill() { RefillBulk(In); }

  void SetAheadLimit() {
    const bool room = !Codec.CodecInputEnded && Codec.InEnd - Codec.InBuffer >= LZReadAhead;
    AheadLimit = room ? reinterpret_cast<std::uintptr_t>(Codec.InEnd - LZReadAhead) : 0;
  }

  // Whether the engine's buffer holds the bits of a whole symbol and its
  // position: then no refill can fall within them.
  bool CanReadAhead() const { return reinterpret_cast<std::uintptr_t>(In) <= AheadLimit; }

  // Gives the bytes taken early back to the engine's buffer when decoding
  // ends, so that its input sum counts what the format reader took.
  void ReturnUnused() const { Codec.InPos = In - BytesBeyond(Held()); }
};

// Walks from the root to a leaf, one bit per level, and counts the symbol.
// The first six levels come from the table of their paths.
// The path array is at least LZSymbols long: a tree of 314 leaves is at most
// 313 levels deep.
inline int DecodeLZHUFSymbolAhead(TLZHUFTree& t, TLZHUFBits& bits, std::uint16_t* path) {
  bits.Fill();
  // The first six levels at once.
  const TLZHUFTopEntry& top = t.Top[bits.Peek(LZTopBits)];
  std::memcpy(path, top.Path, sizeof top.Path);
  std::uint16_t* end = path + top.Entries;
  TLZNode next = top.Next;
  std::uint32_t taken = top.Levels;
  if (next < LZTreeSize) {
    bits.Drop(LZTopBits);
    TLZNode c = next;
    // Two levels a step: the node of the first bit, and the step entry past
    // the second, which is the leaf itself when the first is a leaf. The
    // walk thus ends on one test, and only then looks at which level it
    // ended.
    TLZNode s, second;
    for (;;) {
      if (bits.Count < 2) [[unlikely]]
        bits.Fill();
      const auto two = static_cast<TLZNode>(bits.Peek(2));
      const TLZNode k = c + (two >> 1);
      s = t.Child[k];
      second = s + (two & 1);
      next = t.Step[2 * c + two];
      end[0] = NodeEntry(k);
      end[1] = NodeEntry(second);
      end += 2;
      if (next >= LZTreeSize) break;
      bits.Drop(2);
      c = next;
    }
    // Selected, not branched on: which level the walk ended at follows the
    // data.
    const bool leaf = s >= LZTreeSize;
    end[-1] = NodeEntry(leaf ? TLZNode{LZSpareNode} : second);
    taken = 2 - leaf;
  }
  bits.Drop(taken);
  bits.Low = false;
  const int symbol = LeafSymbol(next);
  UpdateLZHUFTree(t, symbol, path, end);
  return symbol;
}

[[gnu::noinline]] int DecodeLZHUFSymbolExactly(TLZHUFTree& t, TLZHUFBits& bits) {
  std::uint16_t path[LZSymbols];
  int depth = 0;
  TLZNode c = t.Child[LZRoot];
  while (c < LZTreeSize) {
    const TLZNode k = c + bits.ReadExactly(1);
    path[depth++] = NodeEntry(k);
    c = t.Child[k];
  }
  if (depth & 1) path[depth++] = LZSpareNode;
  const int symbol = LeafSymbol(c);
  UpdateLZHUFTree(t, symbol, path, path + depth);
  return symbol;
}

// Position of a match source, counted back from the byte before the ring's
// write position: 0 to 4095. The format reads 8 bits i, which select the
// upper six bits and the length of their code, then the j bits that the
// lower six bits need past that code.
[[gnu::noinline]] int DecodeLZHUFDistanceExactly(TLZHUFBits& bits) {
  const std::uint32_t i = bits.ReadExactly(8);
  const TPositionCode code = PositionCodes[i];
  const std::uint32_t j = code.Length - 2u;
  const std::uint32_t lower = ((i << j) | bits.ReadExactly(j)) & 0x3F;
  return static_cast<int>(code.Upper << 6 | lower);
}

// A match that the 16-byte move of DecodeLZHUFAhead does not cover: longer
// than 16 bytes, or closer.
[[gnu::noinline]] void CopyLZHUFMatch(std::uint8_t* out, int distance, int length) {
  CopyMatch(out, static_cast<unsigned>(distance), static_cast<unsigned>(length));
}

// Whether the format reader holds fewer than 8 bits after the 8 and the j
// bits of a position, when it held 8 + (count & 7) before them. After the 8
// it holds h, 1 to 8, and takes a byte before the j.
inline bool LowAfterPosition(std::uint32_t count, std::uint32_t j) {
  const std::uint32_t h = ((count - 1) & 7) + 1;
  return h < j;
}

// One symbol with the bits at hand: a literal, or a match with its position.
// The position's bits are looked at in either case but taken only for a
// match. A literal is stored as the first byte of a 16-byte move whose other
// bytes later output covers, so literals and short matches share one store.
inline std::uint8_t* DecodeLZHUFAhead(TLZHUFTree& t, TLZHUFBits& bits, std::uint16_t* path, std::uint8_t* out) {
  const int c = DecodeLZHUFSymbolAhead(t, bits, path);
  if (bits.Count < LZPositionBits) bits.Fill();
  // The code of the upper six bits, then the lower six bits plain.
  const TPositionCode code = PositionCodes[bits.Peek(8)];
  const auto lower = static_cast<int>(bits.Bits << code.Length >> (BitWindowBits - 6));
  const int distance = (code.Upper << 6 | lower) + 1;
  const bool match = c >= 256;
  const std::uint32_t taken = match ? code.Length + 6u : 0;
  bits.Low = match && LowAfterPosition(bits.Count, code.Length - 2u);
  bits.Drop(taken);
  const int length = match ? c - LZLengthBias : 1;
  std::uint64_t head, tail;
  std::memcpy(&head, out - distance, 8);
  std::memcpy(&tail, out - distance + 8, 8);
  head = match ? head : static_cast<std::uint64_t>(c);
  if (match && (length > 16 || distance < 16)) [[unlikely]] {
    CopyLZHUFMatch(out, distance, length);
  } else {
    std::memcpy(out, &head, 8);
    std::memcpy(out + 8, &tail, 8);
  }
  return out + length;
}

// One symbol read a byte at a time, near the end of the engine's buffer.
[[gnu::noinline]] std::uint8_t* DecodeLZHUFExactly(TLZHUFTree& t, TLZHUFBits& bits, std::uint8_t* out) {
  const int c = DecodeLZHUFSymbolExactly(t, bits);
  if (c < 256) {
    *out = static_cast<std::uint8_t>(c);
    return out + 1;
  }
  const int distance = DecodeLZHUFDistanceExactly(bits) + 1;
  const int length = c - LZLengthBias;
  CopyLZHUFMatch(out, distance, length);
  return out + length;
}

}  // namespace

#ifdef KVR_LZHUF_TREE_PROBE
TLZHUFTreeProbe* LZHUFTreeProbe = nullptr;
#endif

void ExpandLZHUF(std::int32_t Count) {
  if (Count == 0) return;
  TLZHUFTables tables;
  tables.Allocate();
  TLZHUFTree& tree = *tables.Tree;
  InitLZHUFTree(tree);
  TLZHUFBits bits;
  bits.In = Codec.InPos;
  bits.SetAheadLimit();
  TCodecHistory<LZRingSize> output;
  output.Begin(tables.LZRing);
  // Spaces throughout: the ring's first contents, and defined bytes for the
  // 16-byte moves that read past the write position.
  std::memset(tables.LZRing, ' ', LZRingAlloc);
  std::uint8_t* out = output.First();
  std::uint8_t* const slidePoint = out + LZDecodeRoom;
  std::uint16_t path[LZSymbols];
  std::int64_t left = Count;
  // Decodes in chunks that end at the count or where the room is used up,
  // whichever comes first; the last symbol of a chunk may run past its end.
  while (left > 0) {
    if (out >= slidePoint) out = output.Slide(out);
    std::uint8_t* const start = out;
    std::uint8_t* const stop = out + std::min<std::int64_t>(left, slidePoint - out);
    while (out < stop) {
      if (bits.CanReadAhead()) [[likely]] {
        out = DecodeLZHUFAhead(tree, bits, path, out);
      } else {
        output.GiveUpTo(out);
        Codec.InPos = bits.In;
        TLZHUFBits exact = bits;
        out = DecodeLZHUFExactly(tree, exact, out);
        ProbeLZHUFTree(tree, false);
        bits = exact;
        bits.In = Codec.InPos;
        bits.SetAheadLimit();
      }
    }
    left -= out - start;
  }
  output.GiveUpTo(out);
  bits.ReturnUnused();
}

}  // namespace InstCompress
