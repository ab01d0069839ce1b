// Lookups in the generated Unicode tables: binary searches over sorted ranges.
#include "common/unicode.h"

#include <algorithm>

#include "common/unicode_tables.h"

namespace {

// The last record whose First is at most `code`, or nullptr when `code` comes before them all.
template <typename Record>
const Record* findStart(std::span<const Record> records, char32_t code) {
  const auto after = std::upper_bound(records.begin(), records.end(), code,
                                      [](char32_t c, const Record& r) { return c < r.First; });
  return after == records.begin() ? nullptr : &*(after - 1);
}

char32_t mapCase(std::span<const CaseRange> ranges, char32_t code) {
  const CaseRange* range = findStart(ranges, code);
  if (range == nullptr || code > range->Last || (code - range->First) % range->Stride != 0) {
    return code;
  }
  return static_cast<char32_t>(static_cast<std::int32_t>(code) + range->Delta);
}

}  // namespace

bool isWhiteSpace(char32_t code) {
  const CodeRange* range = findStart(kWhiteSpaceRanges, code);
  return range != nullptr && code <= range->Last;
}

char32_t simpleLowercase(char32_t code) { return mapCase(kLowercaseRanges, code); }

char32_t simpleCaseFold(char32_t code) { return mapCase(kCaseFoldRanges, code); }

GeneralCategory generalCategory(char32_t code) {
  if (code > 0x10FFFF) return GeneralCategory::Cn;
  // The runs start at U+0000, so there is always one.
  return findStart(kCategoryRuns, code)->Category;
}
