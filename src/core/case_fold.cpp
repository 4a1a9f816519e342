#include "core/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/utf8.h"

namespace mervanto {
namespace {

struct FoldRun {
  char32_t first;
  char32_t last;
  std::uint8_t stride;  // every code point, or every second one, folds
  std::int32_t delta;
};

constexpr FoldRun kFoldRuns[] = {
#include "core/case_fold_table.inc"
};

}  // namespace

char32_t foldCase(char32_t c) {
  // The last run that starts at or before c is the only one that can hold it.
  auto it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                             [](char32_t v, const FoldRun& r) { return v < r.first; });
  if (it == std::begin(kFoldRuns)) return c;
  const FoldRun& run = *std::prev(it);
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

bool equalFold(std::string_view a, std::string_view b) {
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
