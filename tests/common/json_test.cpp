// Reading JSON into records (the form of the text, keys, numbers, strings, arrays and maps) and
// writing it in the one exact form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "fakes/captured_answer.h"

namespace {

// A record with one field of each kind, for the tests of the mechanism itself.
struct Sample {
  // These defaults are what a test sees when a member was absent, null or refused and no earlier
  // value had been stored.
  std::string Text{};
  std::int64_t Integer = 0;
  // Being optional, this field can tell "no number" from 0. Integer cannot: null, a refused value
  // and a real 0 all leave it at 0.
  std::optional<double> Number{};
  bool Flag = false;
};

// Keeps the outcome and the record side by side, because a failed decoding can still have stored
// values and the tests look at both.
struct Read {
  JsonDecoding Decoding{};
  Sample Record{};
};

// Ties four member names to addresses inside the record that is returned. The decoder writes
// through these pointers, so the record has to exist before the table and stay in place until
// decodeJson is done.
Read readSample(std::string_view text) {
  Read got;
  Sample& r = got.Record;
  const JsonField fields[] = {
      {"text", &r.Text}, {"integer", &r.Integer}, {"number", &r.Number}, {"flag", &r.Flag}};
  // The name "sample" takes the place of a key in messages about the root, as in: "sample" is an
  // array, not an object.
  got.Decoding = decodeJson(text, "sample", fields);
  return got;
}

// The innermost array holds the given text or nothing, so nested(2) is [[]] and nested(2, "1") is
// [[1]]. The count of levels is exactly the depth that the arrays add.
std::string nested(int levels, const std::string& inside = "") {
  return std::string(levels, '[') + inside + std::string(levels, ']');
}

}  // namespace

TEST(DecodeJson, AcceptsExactlyOneWellFormedValue) {
  struct Case {
    const char* Name;
    // A std::string, because some cases hold a NUL and must carry their length. In the first of
    // them the object takes 12 bytes, the NUL one and the tail six, hence 19.
    std::string Text;
    bool WellFormed;
  };
  const Case cases[] = {
      {"object with white space around", " \r\n\t{\"text\":\"a\"} \n", true},
      {"null", "null", true},
      {"other members of any kind", R"({"x":[1,{"y":null},"z",true,-0.5e-3],"text":"a"})", true},
      {"empty", "", false},
      {"only white space", "  \n", false},
      {"trailing value", "{} {}", false},
      {"trailing garbage", "{}x", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"NUL after the value", std::string("{\"text\":\"a\"}\0<html>", 19), false},
      {"NUL alone after the value", std::string("{}\0", 3), false},
      {"NUL in a string", std::string("{\"text\":\"a\0b\"}", 14), false},
      {"NUL in a member nobody reads", std::string("{\"x\":\"\0\"}", 9), false},
      {"cut short", "{\"text\":", false},
      {"html", "<html></html>", false},
      {"invalid byte outside a string", "{\"text\":\"a\"}\xFF", false},
      {"form feed is not JSON white space", "\f{}", false},
      {"control character in a string", "{\"x\":\"a\x01b\"}", false},
      {"unknown escape", R"({"x":"\x41"})", false},
      {"short unicode escape", R"({"x":"\u12"})", false},
      {"trailing comma in array", "{\"x\":[1,]}", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"missing colon", R"({"a" 1})", false},
      {"key not a string", "{a:1}", false},
      {"single quotes", "{'a':1}", false},
      {"leading zero", "{\"x\":01}", false},
      {"bare fraction", "{\"x\":1.}", false},
      {"bare point", "{\"x\":.5}", false},
      {"lone minus", "{\"x\":-}", false},
      {"plus sign", "{\"x\":+1}", false},
      {"bare exponent", "{\"x\":1e}", false},
      {"huge number with a tail", "{\"x\":1e400x}", false},
      {"NaN", "{\"x\":NaN}", false},
      {"Infinity", "{\"x\":-Infinity}", false},
      {"cut literal", "{\"x\":tru}", false},
      {"literal with tail", "{\"x\":truex}", false},
      {"unclosed string", "{\"x\":\"abc", false},
      {"unclosed string ending in a backslash", "{\"x\":\"abc\\", false},
      {"unclosed string ending in half an escape", "{\"x\":\"\\ud83d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Read got = readSample(c.Text);
    EXPECT_EQ(got.Decoding.WellFormed, c.WellFormed);
    // No case here pairs sound JSON with a wrong type, and a null root is no error, so an error
    // has to appear exactly when the text is malformed. The test of wrong types covers the two
    // coming apart.
    EXPECT_EQ(!got.Decoding.Error, c.WellFormed);
    if (got.Decoding.Error) {
      // A message stays on one line, even for input that contains line breaks.
      EXPECT_EQ(errorText(*got.Decoding.Error).find('\n'), std::string::npos);
    }
  }
}

// Answers cut anywhere, as a body cap or a broken connection cuts them: a strict reader of
// another make agrees on every cut.
TEST(DecodeJson, EveryCutOfRealAnswersAsAnotherStrictReader) {
  for (const char* name :
       {"mr-query-printing.json", "op-printer-printing.json", "op-job-printing.json"}) {
    SCOPED_TRACE(name);
    const CapturedAnswer answer = loadCapturedAnswer(name);
    ASSERT_TRUE(answer.Loaded) << answer.Problem;
    // The bounds take in both ends: size 0 is the empty text, and the last size is the whole
    // answer, uncut.
    for (std::size_t size = 0; size <= answer.Body.size(); ++size) {
      SCOPED_TRACE(size);
      const std::string cut = answer.Body.substr(0, size);
      // WellFormed is compared rather than Error, because the other reader judges the form alone
      // and knows nothing of the types that Sample's fields expect.
      EXPECT_EQ(readSample(cut).Decoding.WellFormed, nlohmann::json::accept(cut));
    }
  }
}

TEST(DecodeJson, NestsUpToTenThousandLevels) {
  // The documented limit, written out: the reader's own constant would pass at any value.
  constexpr int kDeepest = 10000;
  // The root object is the first level.
  EXPECT_FALSE(readSample("{\"x\":" + nested(kDeepest - 1) + "}").Decoding.Error);
  // The object and the 10000 arrays inside it make 10001 levels, one too many. The check before
  // it, with 9999 arrays, reaches exactly 10000 and must pass.
  const Read deeper = readSample("{\"x\":" + nested(kDeepest) + "}");
  EXPECT_FALSE(deeper.Decoding.WellFormed);
  ASSERT_TRUE(deeper.Decoding.Error);
  EXPECT_NE(errorText(*deeper.Decoding.Error).find("nested deeper than 10000 levels"),
            std::string::npos)
      << errorText(*deeper.Decoding.Error);
  // Without the object the outermost array is itself the first level, so the full count of arrays
  // is allowed here.
  EXPECT_TRUE(readSample(nested(kDeepest)).Decoding.WellFormed);
  EXPECT_FALSE(readSample(nested(kDeepest + 1)).Decoding.WellFormed);
  // What a hostile printer sends within its cap: refused at the limit, not read to the end.
  EXPECT_FALSE(readSample(std::string(1 << 20, '[')).Decoding.WellFormed);
  EXPECT_FALSE(readSample(std::string(1 << 20, '{')).Decoding.WellFormed);
}

// Which key a reader takes, and which later one replaces it, every reader shows alike
// (tests/common/reading_rules_test.cpp); here, how a key is compared with a field's name.
TEST(DecodeJson, KeysCompareDecodedAndFoldedAsUnicodeDoes) {
  struct Case {
    const char* Name;
    const char* Text;
    const char* Want;
  };
  const Case cases[] = {
      {"escaped key", R"({"t\u0065xt":"a"})", "a"},
      {"key longer or shorter", R"({"texts":"a","tex":"b"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Read got = readSample(c.Text);
    EXPECT_FALSE(got.Decoding.Error);
    EXPECT_EQ(got.Record.Text, c.Want);
  }
  // Folding is Unicode's: the Kelvin sign folds to k, and the long s to s.
  std::string kind, state;
  const JsonField fields[] = {{"kind", &kind}, {"state", &state}};
  // One special letter comes as an escape and the other as the raw UTF-8 bytes C5 BF, so both ways
  // of writing a key have to lead to the same folding. The capitals after the long s are folded
  // along with it.
  EXPECT_FALSE(decodeJson("{\"\\u212Aind\":\"a\",\"\xC5\xBFTATE\":\"b\"}", "sample", fields).Error);
  EXPECT_EQ(kind, "a");
  EXPECT_EQ(state, "b");
}

TEST(DecodeJson, IntegersOnlyWithinSigned64Bits) {
  struct Case {
    const char* Name;
    std::string Text;
    bool Ok;
    // For a refused number, and for null, this is the untouched default 0.
    std::int64_t Want;
  };
  // The written form decides, not the value: 7125.0 and 7.125e3 both equal 7125 and are still
  // refused. At the edges the last digit counts: 9223372036854775807 fits and ...808 does not,
  // while with a minus sign ...808 fits and ...809 does not.
  const Case cases[] = {
      {"plain", "7125", true, 7125},
      {"negative", "-1", true, -1},
      {"minus zero", "-0", true, 0},
      {"largest", "9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"smallest", "-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"one past largest", "9223372036854775808", false, 0},
      {"one past smallest", "-9223372036854775809", false, 0},
      {"beyond 64 bits", "18446744073709551616", false, 0},
      {"four hundred digits", std::string(400, '9'), false, 0},
      {"fraction", "7125.0", false, 0},
      {"exponent", "7.125e3", false, 0},
      {"beyond a double", "1e400", false, 0},
      {"string", "\"7125\"", false, 0},
      {"null", "null", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The text stands after the number, so finding "kept" proves that reading went on past a
    // refused value.
    const Read got = readSample("{\"integer\":" + c.Text + ",\"text\":\"kept\"}");
    // A number that does not fit is a failure of the field, not of the JSON, so the text still
    // counts as well formed.
    EXPECT_TRUE(got.Decoding.WellFormed);
    EXPECT_EQ(!got.Decoding.Error, c.Ok);
    EXPECT_EQ(got.Record.Integer, c.Want);
    EXPECT_EQ(got.Record.Text, "kept");
  }
}

TEST(DecodeJson, NumbersWithinTheRangeOfADouble) {
  struct Case {
    const char* Name;
    std::string Text;
    bool Ok;
    std::optional<double> Want;
  };
  // Too large is an error, too small is not: 1e-400 becomes zero and keeps its sign. The exponent
  // alone cannot settle it, since 0.000001e310 is 1e304 and fits although 1e310 would not. Nor can
  // the length, as the fraction with 400 zeros after the point is simply zero.
  const Case cases[] = {
      {"integer", "21", true, 21.0},
      {"fraction", "150.06", true, 150.06},
      {"exponent", "1.5E+2", true, 150.0},
      {"thirty digits", "123456789012345678901234567890", true, 1.2345678901234568e29},
      {"largest double", "1.7976931348623157e308", true, 1.7976931348623157e308},
      {"huge exponent, small value", "0.000001e310", true, 1e304},
      {"smallest subnormal", "4.9e-324", true, 4.9e-324},
      {"too small: zero", "1e-400", true, 0.0},
      {"too small, negative: minus zero", "-1e-400", true, -0.0},
      {"long fraction", "0." + std::string(400, '0') + "1", true, 0.0},
      {"beyond the largest", "1.8e308", false, std::nullopt},
      {"far beyond", "1e400", false, std::nullopt},
      {"negative, far beyond", "-1e999", false, std::nullopt},
      {"four hundred digits", std::string(400, '9'), false, std::nullopt},
      {"string", "\"21\"", false, std::nullopt},
      {"null", "null", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Read got = readSample("{\"number\":" + c.Text + ",\"text\":\"kept\"}");
    EXPECT_TRUE(got.Decoding.WellFormed);
    EXPECT_EQ(!got.Decoding.Error, c.Ok);
    EXPECT_EQ(got.Record.Number, c.Want);
    if (got.Record.Number && c.Want) {
      // Zero and minus zero compare equal, so the check above cannot tell them apart; the sign bit
      // can.
      EXPECT_EQ(std::signbit(*got.Record.Number), std::signbit(*c.Want));
    }
    EXPECT_EQ(got.Record.Text, "kept");
  }
  // A member that no field reads may hold any number JSON allows, next to a huge one read.
  const Read beside = readSample("{\"x\":1e400,\"y\":[-1e999," + std::string(400, '9') +
                                 "],\"number\":0.5,\"z\":1" + std::string(500, '0') + "}");
  // The range is a matter for the field that reads a number. The 501 digits of "z" and the huge
  // values in "y" need only be correct in form.
  EXPECT_FALSE(beside.Decoding.Error);
  EXPECT_EQ(beside.Record.Number, 0.5);
}

TEST(DecodeJson, StringsDecodeEscapesAndReadBrokenTextAsReplacementCharacters) {
  struct Case {
    const char* Name;
    std::string Text;
    std::string Want;
  };
  const Case cases[] = {
      {"short escapes", R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {"unicode escapes", R"("\u00e9\u20AC\u0041")",
       "\u00e9\u20ac"
       "A"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"surrogate pair", R"("\ud83d\ude00")", "\U0001F600"},
      {"high half alone", R"("Bench \ud83d")", "Bench \uFFFD"},
      {"high half before text", R"("\ud83dx")", "\uFFFDx"},
      {"high half before another escape", R"("\ud83d\u0041")",
       "\uFFFD"
       "A"},
      {"two high halves, then a low one", R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {"low half alone", R"("a\ude00b")", "a\uFFFDb"},
      {"low half before a high half", R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {"escaped backslash before u", R"("\\ud83d")", "\\ud83d"},
      {"UTF-8 as it is", "\"\u00e9t\u00e9 \u2014 \U0001F600\"", "\u00e9t\u00e9 \u2014 \U0001F600"},
      {"invalid byte", "\"Bench\xFF 2\"", "Bench\uFFFD 2"},
      {"cut sequence", "\"a\xE2\x82\"", "a\uFFFD\uFFFD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"overlong form", "\"\xC0\xAF\"", "\uFFFD\uFFFD"},
      {"delete stays", "\"a\x7f\"", "a\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The same string stands once under a key that no field reads and once under "text", so both
    // skipping and storing it have to cope with the broken parts.
    const Read got = readSample("{\"x\":" + c.Text + ",\"text\":" + c.Text + "}");
    // The message after << is evaluated only when the check fails, which is when there is an error
    // to dereference.
    EXPECT_FALSE(got.Decoding.Error) << errorText(*got.Decoding.Error);
    EXPECT_EQ(got.Record.Text, c.Want);
  }
  // Broken text in a key reads the same way, and still matches no field.
  const Read key = readSample("{\"te\\ud83dxt\":\"a\",\"text\xFF\":\"b\"}");
  // The broken parts turn into U+FFFD inside the key and are not dropped. Dropping them would make
  // "text" of both keys and store a value.
  EXPECT_FALSE(key.Decoding.Error);
  EXPECT_EQ(key.Record.Text, "");
}

// Texts that need no change are read as they are; what does need one is found by looking at
// the text sixteen or eight bytes at a time. Each case is read at every place within sixteen
// bytes, and with the end of the text at every place within 32, so that it stands in a block
// of sixteen bytes, in a word of eight and in the last few bytes alike.
TEST(DecodeJson, ReadsWhatNeedsMendingWhereverItStands) {
  struct Case {
    const char* Name;
    std::string Value;  // the value of "number", or of "text" when it is a string
    bool Ok;
    std::optional<double> Number;
    std::string Text;
  };
  // The cases lie on both sides of each limit: 1e99 and 1e-300 can be read as they are, 300 and
  // 301 digits still fit a double, and 400 do not. Something like e100 inside a string looks like
  // an exponent and must come through unchanged.
  const Case cases[] = {
      {"huge exponent", "1e400", false, std::nullopt, "kept"},
      {"huge exponent, capital, with plus", "2.5E+0400", false, std::nullopt, "kept"},
      {"exponent of two digits", "1e99", true, 1e99, "kept"},
      {"negative exponent of three digits", "1e-300", true, 1e-300, "kept"},
      {"four hundred digits", "1" + std::string(399, '0'), false, std::nullopt, "kept"},
      {"three hundred and one digits", "1" + std::string(300, '0'), true, 1e300, "kept"},
      {"three hundred digits", "1" + std::string(299, '0'), true, 1e299, "kept"},
      {"high half alone", R"("a\ud83d")", true, std::nullopt, "a\uFFFD"},
      {"low half alone, capitals", R"("\uDE00")", true, std::nullopt, "\uFFFD"},
      {"surrogate pair", R"("\ud83d\ude00")", true, std::nullopt, "\U0001F600"},
      {"invalid byte", "\"a\xFF\"", true, std::nullopt, "a\uFFFD"},
      {"UTF-8 as it is", "\"\u00e9\"", true, std::nullopt, "\u00e9"},
      {"exponent-like text", R"("e100 E+100")", true, std::nullopt, "e100 E+100"},
  };
  for (const Case& c : cases) {
    // The opening quote tells which field the value is for. The other field then has a fixed
    // expectation: no number beside a string, and "kept" beside a number.
    const bool isText = c.Value.front() == '"';
    for (std::size_t before = 0; before < 16; ++before) {
      // White space between tokens means nothing in JSON, so the padding moves the value without
      // changing the result. Sixteen starts times 32 ends make 512 readings of each case.
      for (std::size_t after = 0; after < 32; ++after) {
        SCOPED_TRACE(std::string(c.Name) + ", " + std::to_string(before) + " blanks before, " +
                     std::to_string(after) + " after");
        const std::string value = std::string(before, ' ') + c.Value + std::string(after, ' ');
        // Here "text" stands before the number, so it also shows that a value already stored
        // survives a later refusal.
        const Read got = readSample(isText ? "{\"text\":" + value + "}"
                                           : "{\"text\":\"kept\",\"number\":" + value + "}");
        EXPECT_TRUE(got.Decoding.WellFormed);
        EXPECT_EQ(!got.Decoding.Error, c.Ok);
        EXPECT_EQ(got.Record.Number, c.Number);
        EXPECT_EQ(got.Record.Text, c.Text);
      }
    }
  }
}

TEST(DecodeJson, WrongTypesFailTheDecodingButKeepTheWellTypedValues) {
  struct Case {
    const char* Name;
    const char* Text;
    const char* Message;
    // What the record must hold although decoding failed: the refused field at its default, or at
    // an earlier good value, and the others as read.
    Sample Want;
  };
  // Only the first mistake is reported, but reading goes on. In the case with two, "flag" fails
  // first and gives the message; the later "number":true fails as well and leaves the 2 stored
  // before it. When the root itself has the wrong type, no field is touched.
  const Case cases[] = {
      {"text a number",
       R"({"text":5,"integer":1,"number":2,"flag":true})",
       "invalid JSON: \"text\" is a number, not a string",
       {"", 1, 2.0, true}},
      {"integer a string",
       R"({"text":"a","integer":"1","number":2,"flag":true})",
       "invalid JSON: \"integer\" is a string, not an integer within 64 bits",
       {"a", 0, 2.0, true}},
      {"number an object",
       R"({"text":"a","integer":1,"number":{"x":2},"flag":true})",
       "invalid JSON: \"number\" is an object, not a number",
       {"a", 1, {}, true}},
      {"number beyond a double",
       R"({"text":"a","integer":1,"number":1e400,"flag":true})",
       "invalid JSON: \"number\" is a number beyond the range of a double",
       {"a", 1, {}, true}},
      {"flag an array",
       R"({"text":"a","integer":1,"number":2,"flag":[true]})",
       "invalid JSON: \"flag\" is an array, not a boolean",
       {"a", 1, 2.0, false}},
      {"the first of two is named",
       R"({"flag":"yes","text":"a","number":2,"number":true})",
       "invalid JSON: \"flag\" is a string, not a boolean",
       {"a", 0, 2.0, false}},
      {"the record an array",
       R"([{"text":"a"}])",
       "invalid JSON: \"sample\" is an array, not an object",
       {}},
      {"the record a string", "\"a\"", "invalid JSON: \"sample\" is a string, not an object", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Read got = readSample(c.Text);
    // Well formed and yet an error: this pair is how a caller tells a wrong type from broken text.
    EXPECT_TRUE(got.Decoding.WellFormed);
    ASSERT_TRUE(got.Decoding.Error);
    EXPECT_EQ(errorText(*got.Decoding.Error), c.Message);
    EXPECT_EQ(got.Record.Text, c.Want.Text);
    EXPECT_EQ(got.Record.Integer, c.Want.Integer);
    EXPECT_EQ(got.Record.Number, c.Want.Number);
    EXPECT_EQ(got.Record.Flag, c.Want.Flag);
  }
}

TEST(DecodeJson, ArraysAndMapsOfRecordsKeepEachElement) {
  struct Entry {
    std::string Name{};
    std::optional<double> Value{};
  };
  // Collects the elements of an array or map one at a time. The field table points into Scratch,
  // which is filled for one element; keep then moves on to the next, and clear drops what an
  // earlier array or map under the same key had left.
  struct Collected {
    std::vector<std::pair<std::string, Entry>> Kept{};
    Entry Scratch{};
    // The key arrives as a view and is stored as a string of its own. For array elements it is
    // empty, as the expected lists below show.
    void keep(std::string_view key) {
      Kept.emplace_back(std::string(key), Scratch);
      // Without this reset an element would inherit what it leaves out: the third one of the list
      // below has no name and would show the "a" of the first. The entry is reset in place because
      // the field table holds the addresses of its members.
      Scratch = Entry{};
    }
    void clear() { Kept.clear(); }
  };
  Collected listed, mapped;
  const JsonField listFields[] = {{"name", &listed.Scratch.Name}, {"value", &listed.Scratch.Value}};
  const JsonField mapFields[] = {{"name", &mapped.Scratch.Name}, {"value", &mapped.Scratch.Value}};
  bool listSeen = false, mapSeen = false, innerSeen = false;
  JsonEach list = jsonEach(JsonShape::Array, listFields, listed);
  list.Seen = &listSeen;
  JsonEach map = jsonEach(JsonShape::Map, mapFields, mapped);
  map.Seen = &mapSeen;
  Collected innerListed;
  const JsonField innerFields[] = {{"name", &innerListed.Scratch.Name}};
  // The inner collection has its own sink, so its elements cannot mix with those of the outer
  // "list", although both have the same key.
  const JsonField inner[] = {{"list", jsonEach(JsonShape::Array, innerFields, innerListed)}};
  const JsonField fields[] = {
      {"list", list}, {"map", map}, {"inner", JsonObject{inner, &innerSeen}}};
  using Kept = std::vector<std::pair<std::string, Entry>>;
  const auto expectKept = [](const Kept& got, const Kept& want) {
    // The sizes are settled first because the loop indexes both vectors. A failed ASSERT leaves
    // only this lambda, and the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].first, want[i].first);
      EXPECT_EQ(got[i].second.Name, want[i].second.Name);
      EXPECT_EQ(got[i].second.Value, want[i].second.Value);
    }
  };

  const JsonDecoding read = decodeJson(
      R"({"LIST":[{"name":"a","x":[1]},null,{"value":1}],"map":{"B":{"name":"b"},"b":null,)"
      R"("B":{"VALUE":2}},"inner":{"list":[]}})",
      "sample", fields);
  EXPECT_FALSE(read.Error);
  // The inner record brings nothing but an empty list, so its flag is the only trace of it. The
  // flags are checked for this reading alone and are not set back for the tables below.
  EXPECT_TRUE(listSeen && mapSeen && innerSeen);
  // The null element is kept as an empty record, so positions in the array are not lost. "LIST"
  // fills the field "list", and the unknown "x" is passed over.
  expectKept(listed.Kept, {{"", {"a", {}}}, {"", {}}, {"", {"", 1.0}}});
  // Keys of a map are data, not field names: "B" and "b" stay apart, and the second "B" is a
  // further entry in order of appearance rather than a replacement. Inside an entry, "VALUE" is
  // again matched without regard to case.
  expectKept(mapped.Kept, {{"B", {"b", {}}}, {"b", {}}, {"B", {"", 2.0}}});

  // A later array or map replaces the earlier one whole, a null leaves none; inside a record
  // that is read again, its own collection starts over the same way.
  struct Repeat {
    const char* Name;
    const char* Text;
    Kept List, Map, Inner;
  };
  // A collection is emptied only when its own key comes again. A second "inner" with a list
  // replaces the first one's elements, while a second "inner" that is {} or null leaves the
  // earlier "a" in place.
  const Repeat repeats[] = {
      {"later array",
       R"({"list":[{"name":"a"},{"name":"b"}],"list":[{"name":"c"}]})",
       {{"", {"c", {}}}},
       {},
       {}},
      {"later caseless array", R"({"list":[{"name":"a"}],"LIST":[]})", {}, {}, {}},
      {"later null",
       R"({"list":[{"name":"a"}],"map":{"B":{}},"list":null,"map":null})",
       {},
       {},
       {}},
      {"null first, then an array",
       R"({"list":null,"list":[{"name":"a"}]})",
       {{"", {"a", {}}}},
       {},
       {}},
      {"later map",
       R"({"map":{"a":{"value":1},"b":{}},"map":{"c":{"value":3}}})",
       {},
       {{"c", {"", 3.0}}},
       {}},
      {"record read again",
       R"({"inner":{"list":[{"name":"a"}]},"inner":{"list":[{"name":"b"}]}})",
       {},
       {},
       {{"", {"b", {}}}}},
      {"record read again without the collection",
       R"({"inner":{"list":[{"name":"a"}]},"inner":{}})",
       {},
       {},
       {{"", {"a", {}}}}},
      {"record null later",
       R"({"inner":{"list":[{"name":"a"}]},"inner":null})",
       {},
       {},
       {{"", {"a", {}}}}},
  };
  for (const Repeat& r : repeats) {
    SCOPED_TRACE(r.Name);
    // Assigning empties the three objects where they stand. The field tables built above point
    // into them and serve every case, so new objects would not be filled.
    listed = mapped = innerListed = Collected{};
    const JsonDecoding got = decodeJson(r.Text, "sample", fields);
    // A repeated key is no error in any of these cases, whatever replaces the earlier value.
    EXPECT_FALSE(got.Error);
    expectKept(listed.Kept, r.List);
    expectKept(mapped.Kept, r.Map);
    expectKept(innerListed.Kept, r.Inner);
  }

  struct Case {
    const char* Name;
    const char* Text;
    const char* Message;
    // How many records remain in the list and the map together; each case fills at most one of
    // them.
    std::size_t Kept;
  };
  // An element of the wrong type is left out and the rest are still read: "a", 5 and "c" keep two.
  // An object with one bad field is kept, so the last element case counts 1. The message names the
  // array's key for a bad array element, but the entry's own key, such as "tool0", for a bad map
  // entry.
  const Case cases[] = {
      {"element a number", R"({"list":[{"name":"a"},5,{"name":"c"}]})",
       "invalid JSON: \"list\" is a number, not an object", 2},
      {"element an array", R"({"list":[[{"name":"a"}]]})",
       "invalid JSON: \"list\" is an array, not an object", 0},
      {"entry a string", R"({"map":{"tool0":"hot","bed":{}}})",
       "invalid JSON: \"tool0\" is a string, not an object", 1},
      {"list an object", R"({"list":{"name":"a"}})",
       "invalid JSON: \"list\" is an object, not an array", 0},
      {"map an array", R"({"map":[{"name":"a"}]})",
       "invalid JSON: \"map\" is an array, not an object", 0},
      {"wrong type inside an element", R"({"list":[{"name":1,"value":3}]})",
       "invalid JSON: \"name\" is a number, not a string", 1},
      // A later value of the wrong type fails, and leaves what the earlier one kept.
      {"later list a number", R"({"list":[{"name":"a"}],"list":5})",
       "invalid JSON: \"list\" is a number, not an array", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    listed = mapped = Collected{};
    const JsonDecoding got = decodeJson(c.Text, "sample", fields);
    EXPECT_TRUE(got.WellFormed);
    ASSERT_TRUE(got.Error);
    EXPECT_EQ(errorText(*got.Error), c.Message);
    EXPECT_EQ(listed.Kept.size() + mapped.Kept.size(), c.Kept);
  }
}

TEST(DecodeJson, ErrorTextsNeverQuoteTheInput) {
  const std::string secret = "s3cr3t-VALUE";
  // The secret is put wherever a message might pick it up: in a string cut short, before a stray
  // character, as a key, as a bare word, as an array element and as a value of the wrong type.
  const std::string texts[] = {
      "{\"text\":\"" + secret,    "{\"text\":\"" + secret + "\" x}",
      "{\"" + secret + "\":tru}", "{\"text\":\"a\",\"" + secret + "\":" + secret + "}",
      "[\"" + secret + "\"]",     "{\"integer\":\"" + secret + "\"}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Read got = readSample(text);
    ASSERT_TRUE(got.Decoding.Error);
    EXPECT_EQ(errorText(*got.Decoding.Error).find(secret), std::string::npos)
        << errorText(*got.Decoding.Error);
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(errorText(*got.Decoding.Error).rfind("invalid JSON: ", 0), 0u);
  }
}

TEST(JsonWrite, StringsAreEscapedExactly) {
  struct Case {
    const char* Name;
    std::string In;
    std::string Want;
  };
  const Case cases[] = {
      {"plain", "Bench 2", R"("Bench 2")"},
      {"html characters", "Smith & Sons <b>", R"("Smith \u0026 Sons \u003cb\u003e")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"non-ascii stays raw", "refusing — only → ok", "\"refusing — only → ok\""},
      {"invalid bytes", "a\xFF\xC3", R"("a\ufffd\ufffd")"},
      {"delete stays raw", "\x7f", "\"\x7f\""},
      {"runs between escapes", "Bench <2> & \"x\"\\y\n\u2028\u00e9t\u00e9 \xFFz",
       R"("Bench \u003c2\u003e \u0026 \"x\"\\y\n\u2028)"
       "\u00e9t\u00e9 "
       R"(\ufffdz")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string out;
    appendJsonString(out, c.In);
    EXPECT_EQ(out, c.Want);
  }
}

// What a program prints of the writer's JSON: the same value, with nothing raw in it that acts
// on a terminal, and everything else as the writer wrote it.
TEST(JsonWrite, ConsoleSafeFormEscapesWhatActsOnATerminal) {
  struct Case {
    const char* Name;
    std::string In;
    std::string Want;  // of the written string
  };
  const Case cases[] = {
      {"printable text as written", "Bench <2> — ü → 日本 ✓",
       R"("Bench \u003c2\u003e — ü → 日本 ✓")"},
      {"delete and the C1 controls", "\x7f\u0080\u009b2J\u009f", R"("\u007f\u0080\u009b2J\u009f")"},
      {"bidirectional overrides, isolates and marks", "a\u202eb\u202cc\u2066d\u2069\u200e\u200f",
       R"("a\u202eb\u202cc\u2066d\u2069\u200e\u200f")"},
      {"zero width and byte-order mark", "a\u200bb\ufeff", R"("a\u200bb\ufeff")"},
      {"a tag past U+FFFF, as a surrogate pair", "\U000E0041", R"("\udb40\udc41")"},
      {"no-break space just past the C1 controls", "\u00a0\u00ff", "\"\u00a0\u00ff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string written;
    appendJsonString(written, c.In);
    // The string appears twice, with line breaks between and after, to show that every string is
    // treated and that the layout's own line breaks stay raw.
    const std::string safe = consoleSafeJson("[" + written + ",\n" + written + "]\n");
    EXPECT_EQ(safe, "[" + c.Want + ",\n" + c.Want + "]\n");
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw, and the
    // is_array check then reports it with the text.
    const nlohmann::json back = nlohmann::json::parse(safe, nullptr, false);
    ASSERT_TRUE(back.is_array()) << safe;
    // Both forms are parsed before comparing, because the escapes differ while the value must not.
    EXPECT_EQ(back[0], nlohmann::json::parse(written, nullptr, false));
  }
}

TEST(JsonWrite, NumbersInShortestRoundTripForm) {
  struct Case {
    double In;
    const char* Want;
  };
  // Plain digits are used from 1e-6 up to, but not including, 1e21; outside that an exponent is
  // written, with its sign even when positive. So 9.99e-7 keeps its exponent and 1.2e-6 becomes
  // 0.0000012. The digits are the fewest that read back as the same double: 2^60 is
  // 1152921504606846976, but 1152921504606847 followed by three zeros is enough. The literal
  // -9.007199254740993e15 is no double itself and rounds to ...992 before the writer sees it.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {210, "210"},
      {210.5, "210.5"},
      {21.5, "21.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {-60.25, "-60.25"},
      // Beyond 2^53 the shortest digits are followed by zeros, not by the exact binary value.
      {1152921504606846976.0, "1152921504606847000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {-9.007199254740993e15, "-9007199254740992"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
      {1.0000000000000002, "1.0000000000000002"},
      {-1e-7, "-1e-7"},
      {2.5e-300, "2.5e-300"},
      // Around the edges of the plain numbers below 2^53 that need no exponent.
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1.2e-6, "0.0000012"},
      {9.99e-7, "9.99e-7"},
      {150.06, "150.06"},
      {1e15, "1000000000000000"},
      {123456789012345.6, "123456789012345.6"},
      {4503599627370495.5, "4503599627370495.5"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {-9007199254740994.0, "-9007199254740994"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    std::string out;
    appendJsonNumber(out, c.In);
    EXPECT_EQ(out, c.Want);
  }
  std::string out;
  // The smallest integer has no positive counterpart in 64 bits, so a writer that simply negated
  // it first would overflow.
  appendJsonInteger(out, std::numeric_limits<std::int64_t>::min());
  appendJsonOptional(out, std::optional<double>{});
  // The writers append to what is there and add no separator, so the null for the empty optional
  // follows the digits directly.
  EXPECT_EQ(out, "-9223372036854775808null");
}
