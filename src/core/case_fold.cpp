/*
 * Maps letter case through two tables of code point runs, one for folding and one for
 * lower-casing, both searched by mapRune. lowerCase builds a new string, while equalFold walks two
 * strings side by side and compares folded code points without building either.
 */
#include "core/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/utf8.h"

namespace mervanto {
namespace {

// Both first and last belong to the run; delta is added to a code point that maps. Runs must be
// sorted by first and not overlap, or the binary search misses them.
struct CaseRun {
  char32_t first;
  char32_t last;
  std::uint8_t stride;  // every code point, or every second one, maps
  std::int32_t delta;
};

constexpr CaseRun kFoldRuns[] = {
#include "core/case_fold_table.inc"
};

constexpr CaseRun kLowerRuns[] = {
#include "core/case_lower_table.inc"
};

template <std::size_t N>
char32_t mapRune(const CaseRun (&runs)[N], char32_t c) {
  // The last run that starts at or before c is the only one that can hold it.
  auto it = std::upper_bound(std::begin(runs), std::end(runs), c,
                             [](char32_t v, const CaseRun& r) { return v < r.first; });
  if (it == std::begin(runs)) return c;
  const CaseRun& run = *std::prev(it);
  // In a run from 0x100 with stride 2, 0x102 maps and 0x101 comes back unchanged.
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

}  // namespace

char32_t foldCase(char32_t c) { return mapRune(kFoldRuns, c); }

char32_t lowerRune(char32_t c) { return mapRune(kLowerRuns, c); }

std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // ASCII needs neither decoding nor the table.
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    const DecodedRune r = decodeRune(s, i);
    appendRune(out, lowerRune(r.rune));
    i += r.size;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Two indexes, because equal letters may differ in length: "k" is one byte, the Kelvin sign
  // three.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune ra = decodeRune(a, i);
    const DecodedRune rb = decodeRune(b, j);
    if (foldCase(ra.rune) != foldCase(rb.rune)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace mervanto
