// The records of the generated Unicode tables, shared by the lookups (common/unicode.cpp), the
// generated data (common/unicode_tables.cpp) and its generator (tools/unicode_tables/).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/unicode.h"

// First to Last, both included.
struct CodeRange {
  char32_t First = 0;
  char32_t Last = 0;
};

// Code points First, First + Stride, ... up to Last map to themselves plus Delta. A stride of 2
// covers the long runs where upper and lower case alternate (U+0100 to U+012F and many more), so
// a few hundred records hold about 1400 mappings.
struct CaseRange {
  char32_t First = 0;
  char32_t Last = 0;
  std::int32_t Delta = 0;
  std::uint8_t Stride = 1;
};

// From First to the next run's First, every code point has Category. Four bytes a run: there
// are several thousand.
struct CategoryRun {
  char32_t First : 24 = 0;
  GeneralCategory Category : 8 = GeneralCategory::Cn;
};
static_assert(sizeof(CategoryRun) == 4);

// All sorted by First, without overlaps. The category runs start at U+0000 and cover every code
// point up to U+10FFFF.
extern const std::string_view kUnicodeVersion;  // "15.0.0": the database the tables come from
extern const std::span<const CodeRange> kWhiteSpaceRanges;
extern const std::span<const CaseRange> kLowercaseRanges;
extern const std::span<const CaseRange> kCaseFoldRanges;
extern const std::span<const CategoryRun> kCategoryRuns;
