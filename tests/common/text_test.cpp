/*
 * Pins down the text helpers by exact output, mostly through tables of a named input and the bytes
 * wanted back. The tests share no state and can run in any order; in the loops a trace names the
 * row or character that failed. Two tests go beyond fixed rows: one compares the helpers with the
 * Unicode functions across ASCII, the other hands each quoted word to bash, where there is one,
 * and compares what bash prints with the input.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/unicode.h"
#include "fakes/child_process.h"

// An invalid byte counts as text, so it ends the trimming on its side: in " \xFF x \xFF " the
// outer blanks go, while those between the bad bytes and the x stay.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case { const char* Name; std::string In; std::string Want; };
  const Case cases[] = {
      {"ascii blanks", " \t\r\n code \v\f", "code"},
      {"no-break and ideographic spaces", "\u00A0\u3000code\u2003", "code"},
      {"line and paragraph separators, NEL", "\u2028\u0085code\u2029", "code"},
      {"inner space kept", "  a b  ", "a b"},
      {"only space", " \u00A0 ", ""},
      {"zero-width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"invalid byte stops trimming", " \xFF x \xFF ", "\xFF x \xFF"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(trimSpace(c.In), c.Want);
  }
}

// One character maps to one character, but the byte length may change: the Kelvin sign takes three
// bytes and its "k" one, so a result can be shorter than its input.
TEST(ToLowerSimple, UsesUnicodeSimpleMapping) {
  struct Case { const char* Name; std::string In; std::string Want; };
  const Case cases[] = {
      {"ascii", "OctoPrint", "octoprint"},
      {"latin and greek", "ÉTAT ΣΟΦΊΑ", "état σοφία"},  // simple mapping: no final sigma
      {"cyrillic", "ПЕЧАТЬ", "печать"},
      {"dotted capital I keeps its simple mapping", "\u0130", "i"},
      {"kelvin sign", "\u212A", "k"},
      {"invalid bytes kept", "A\xFF" "B", "a\xFF" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(toLowerSimple(c.In), c.Want);
  }
}

TEST(EqualFold, MatchesKeysRegardlessOfCase) {
  EXPECT_TRUE(equalFold("deviceId", "DEVICEID"));
  EXPECT_TRUE(equalFold("apiKey", "APIKEY"));
  EXPECT_TRUE(equalFold("k", "\u212A"));  // Kelvin sign folds to k
  EXPECT_FALSE(equalFold("deviceId", "deviceIdx"));
  EXPECT_FALSE(equalFold("device_id", "deviceId"));
  // Invalid bytes match by value. Folding each to the replacement character first would make these
  // two equal.
  EXPECT_FALSE(equalFold("a\xFF", "a\xFE"));
}

// ASCII takes a short way past the Unicode tables in each helper: it must give the tables' own
// answers (which tests/common/unicode_test.cpp holds against ICU's).
TEST(TextHelpers, AgreeWithTheTablesOnEveryASCIICharacter) {
  for (char32_t c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(static_cast<int>(c));
    const std::string one(1, static_cast<char>(c));
    // The letters at both ends are lower case already, so only the doubled character between them
    // can change.
    const std::string framed = "x" + one + one + "y";
    EXPECT_EQ(trimSpace(one).empty(), isWhiteSpace(c));
    EXPECT_EQ(trimSpace(one + "x" + one), isWhiteSpace(c) ? "x" : one + "x" + one);
    EXPECT_EQ(toLowerSimple(framed),
              "x" + std::string(2, static_cast<char>(simpleLowercase(c))) + "y");
    // All 128 × 128 pairs are compared, but only a mismatch is reported; the message gives both
    // codes because the trace holds just the first.
    for (char32_t d = 0; d < 0x80; ++d) {
      const bool same = simpleCaseFold(c) == simpleCaseFold(d);
      if (equalFold(one, std::string(1, static_cast<char>(d))) != same) {
        ADD_FAILURE() << "equalFold of " << static_cast<int>(c) << " and " << static_cast<int>(d);
      }
    }
  }
  // A non-ASCII character beside ASCII still goes through the tables: the Kelvin sign and long s
  // fold to ASCII letters.
  EXPECT_TRUE(equalFold("MAR\u212Aer", "marker"));
  EXPECT_TRUE(equalFold("\u017Ftate", "STATE"));
  EXPECT_EQ(trimSpace("\u00A0 x \u3000\t"), "x");
  EXPECT_EQ(toLowerSimple("AÉB"), "aéb");
}

TEST(ToValidUTF8, ReplacesEachBadByte) {
  EXPECT_EQ(toValidUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(toValidUTF8("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(toValidUTF8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  EXPECT_EQ(toValidUTF8("\xC0\xAF"), "\uFFFD\uFFFD");            // overlong "/"
  EXPECT_EQ(toValidUTF8("\xE2\x82"), "\uFFFD\uFFFD");            // cut short
  // Valid runs around bad bytes, and a bad byte last, keep their places.
  EXPECT_EQ(toValidUTF8("x\xC3\xA9y\xFF" "z\xE2\x82"), "x\xC3\xA9y\uFFFD" "z\uFFFD\uFFFD");
  // The length is passed because building from the literal alone would stop at the NUL and lose
  // "in".
  EXPECT_EQ(toValidUTF8(std::string("nul\0in", 6)), std::string("nul\0in", 6));
  EXPECT_EQ(toValidUTF8(""), "");
}

TEST(QuoteText, EscapesLikeAQuotedString) {
  struct Case { const char* Name; std::string In; std::string Want; };
  const Case cases[] = {
      {"plain", "Shop computer", "\"Shop computer\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"controls", "a\nb\tc\x01\x7f", "\"a\\nb\\tc\\x01\\x7f\""},
      {"printable unicode kept", "Café — ok", "\"Café — ok\""},
      {"line separator escaped", "a\u2028b", "\"a\\u2028b\""},
      {"invalid byte", "a\xFF", "\"a\\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(quoteText(c.In), c.Want);
  }
}

// The limit counts bytes of the escaped result, and the ellipsis takes three of them. With 7, four
// are left for text: "ab" fits, but the four-byte \x1b after it would make six, so it is dropped
// whole. With 9, six are left and it stays.
TEST(EscapeControlsWithin, CutsBetweenCharactersAndEscapesWithAnEllipsis) {
  struct Case {
    const char* Name;
    std::string In;
    std::size_t Most;
    std::string Want;
  };
  const Case cases[] = {
      {"fits", "Bench 2", 7, "Bench 2"},
      {"fits once escaped", "a\nb", 4, "a\\nb"},
      {"cut", "abcdefgh", 6, "abc\u2026"},
      {"cut before a character of two bytes", "ab\u00e9\u00e9", 5, "ab\u2026"},
      {"cut before an escape, not inside it",
       "ab\x1b"
       "cdef",
       7, "ab\u2026"},
      {"escape kept whole when it fits",
       "ab\x1b"
       "cdefgh",
       9, "ab\\x1b\u2026"},
      {"invalid byte as its escape", "\xff\xfe\xfd", 11, "\\xff\\xfe\u2026"},
      {"nothing fits", "abcdef", 3, "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string got = escapeControlsWithin(c.In, c.Most);
    EXPECT_EQ(got, c.Want);
    EXPECT_LE(got.size(), c.Most);
  }
}

// Three forms are expected: bare, '...' and, where something must be escaped, $'...'. A quote
// inside '...' closes it, adds \' and opens it again; inside $'...' a backslash is enough. Empty
// text needs '' because a bare empty word would vanish from the command line.
TEST(ShellWord, QuotesOnlyWhatNeedsItAndReadsBackByteForByte) {
  struct Case {
    const char* Name;
    std::string In;
    std::string Want;
  };
  const Case cases[] = {
      {"plain URL", "http://127.0.0.1:8780", "http://127.0.0.1:8780"},
      {"blank", "Bench PC", "'Bench PC'"},
      {"empty", "", "''"},
      {"quote", "Bob's PC", "'Bob'\\''s PC'"},
      {"shell characters", "a;b $(rm) `x` *", "'a;b $(rm) `x` *'"},
      {"printable unicode", "Caf\u00e9", "'Caf\u00e9'"},
      {"line break", "a\nb", "$'a\\nb'"},
      {"terminal escape and quote", "\x1b[2J'\\", "$'\\x1b[2J\\'\\\\'"},
      {"bidirectional override", "a\u202eb", "$'a\\u202eb'"},
      {"invalid byte", "a\xff", "$'a\\xff'"},
  };
  // bash reads $'...' as well as the rest: the word must give the text back exactly.
  const bool haveBash = access("/bin/bash", X_OK) == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string word = shellWord(c.In);
    EXPECT_EQ(word, c.Want);
    EXPECT_EQ(escapeControls(word), word) << "the word itself is safe to show";
    if (!haveBash) continue;
    // The word is pasted into the script unquoted, so bash itself has to parse it as one argument.
    // printf %s adds no line break, which lets the output be compared byte for byte.
    ChildOptions bash{
        .Program = "/bin/bash", .BuiltHere = false, .Args = {"-c", "printf %s " + word}};
    bash.Env = {{"LC_ALL", "C.UTF-8"}};
    const ChildRun run = runChild(bash, std::chrono::seconds(10));
    EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
    EXPECT_EQ(run.Stdout, c.In);
  }
}
