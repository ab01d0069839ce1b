// Unicode character properties the text helpers need, from tables generated out of the Unicode
// Character Database (common/unicode_tables.cpp).
#pragma once

#include <cstdint>

// The general category, named by the Unicode Character Database's own two-letter abbreviations
// (as UnicodeData.txt writes them, so the generated tables read as the database does).
// clang-format off
enum class GeneralCategory : std::uint8_t {
  Cn,                          // unassigned, noncharacters included
  Lu, Ll, Lt, Lm, Lo,          // letters: upper, lower, title case, modifier, other
  Mn, Mc, Me,                  // marks: non-spacing, spacing, enclosing
  Nd, Nl, No,                  // numbers: decimal digit, letter, other
  Pc, Pd, Ps, Pe, Pi, Pf, Po,  // punctuation: connector, dash, open, close, initial, final, other
  Sm, Sc, Sk, So,              // symbols: math, currency, modifier, other
  Zs, Zl, Zp,                  // separators: space, line, paragraph
  Cc, Cf, Cs, Co,              // control, format, surrogate, private use
};
// clang-format on

// True for the characters with the White_Space property (PropList.txt).
bool isWhiteSpace(char32_t code);

// The simple lower-case mapping (UnicodeData.txt), or `code` itself when it has none.
char32_t simpleLowercase(char32_t code);

// Simple case folding (CaseFolding.txt, statuses C and S, without the Turkic special cases),
// or `code` itself when it has none.
char32_t simpleCaseFold(char32_t code);

// The general category; Cn for unassigned code points and for anything past U+10FFFF.
GeneralCategory generalCategory(char32_t code);
