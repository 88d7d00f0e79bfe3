// The encoders' levels: 1 (fastest) to 9 (smallest), 0 for the default, and
// the terms in which each method's table says how hard a level works
// (lh5_segment.cpp, lzhuf_encoder.cpp).
#pragma once

#include <algorithm>
#include <cstddef>

namespace InstCompress {

inline constexpr int MinLevel = 1;
inline constexpr int MaxLevel = 9;
inline constexpr int DefaultLevel = 6;

// The level an encoder works at when asked for Level: 0 is the default, the
// others are brought into MinLevel..MaxLevel.
constexpr int ClampLevel(int Level) { return Level == 0 ? DefaultLevel : std::clamp(Level, MinLevel, MaxLevel); }

// How hard a level looks for matches and how it chooses among them. A
// column a method has no use for is 0 in its table.
struct TLevelSettings {
  // Greedy: the longest match at each position is taken. LazyParse: a match
  // is held back while the next position offers a longer one. Optimal: the
  // cheapest path through the matches, priced by the code lengths.
  enum TParse { Greedy, LazyParse, Optimal } Parse;
  unsigned Depth;             // candidates tried per search (chain links, tree nodes)
  unsigned Nice;              // a match this long ends the search
  unsigned Lazy;              // lazy parse: a pending match this long is taken without a look at the next position
  std::size_t BlockGrid;      // LH5: block ends are first placed on multiples of this many tokens (see ChooseBlockEnds)
  std::size_t BlockStep = 0;  // LH5: then moved in steps of this many tokens; 0: not moved
};

}  // namespace InstCompress
