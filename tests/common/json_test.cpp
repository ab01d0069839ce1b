#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/text.h"
#include "fakes/captured_answer.h"

TEST(ParseJson, AcceptsExactlyOneValue) {
  struct Case { const char* Name; std::string Text; bool Ok; };
  const Case cases[] = {
      {"object with white space around", " \r\n\t{\"a\":1} \n", true},
      {"null", "null", true},
      {"empty", "", false},
      {"only white space", "  \n", false},
      {"trailing value", "{} {}", false},
      {"trailing garbage", "{}x", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"cut short", "{\"a\":", false},
      {"html", "<html></html>", false},
      {"number beyond a double", "{\"t\":1e400}", false},
      {"negative number beyond a double", "[-1e999]", false},
      {"huge integer literal", "[" + std::string(400, '9') + "]", false},
      {"invalid byte outside a string", "{\"a\":1}\xFF", false},
      {"form feed is not JSON white space", "\f{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<Json> got = parseJson(c.Text);
    EXPECT_EQ(got.ok(), c.Ok);
    if (!got.ok()) {
      EXPECT_TRUE(hasKind(got.error(), ErrorKind::Invalid));
      EXPECT_EQ(errorText(got.error()).find('\n'), std::string::npos);
    }
  }
}

TEST(ParseJson, ReadsInvalidUTF8InStringsAsReplacementCharacter) {
  Result<Json> got = parseJson("{\"name\":\"Bench\xFF 2\"}");
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value()["name"], "Bench\uFFFD 2");
}

TEST(ParseJson, SurvivesDeepNesting) {
  const std::string deep = std::string(1 << 20, '[') + std::string(1 << 20, ']');
  Result<Json> got = parseJson(deep);
  EXPECT_TRUE(got.ok());
}

TEST(JsonFields, ExactKeyFirstThenCaseless) {
  Result<Json> doc = parseJson(R"({"HOST":"a","host":"b","Port":7,"APIKEY":"k"})");
  ASSERT_TRUE(doc.ok());
  JsonDecoder decoder;
  std::string host, apiKey, missing = "kept";
  std::int64_t port = 0;
  readText(decoder, doc.value(), "host", host);
  readText(decoder, doc.value(), "apiKey", apiKey);
  readText(decoder, doc.value(), "serial", missing);
  readInt64(decoder, doc.value(), "port", port);
  EXPECT_FALSE(decoder.FirstError);
  EXPECT_EQ(host, "b");
  EXPECT_EQ(apiKey, "k");
  EXPECT_EQ(missing, "kept");
  EXPECT_EQ(port, 7);
}

TEST(JsonFields, WrongTypeFailsButKeepsTheWellTypedValues) {
  Result<Json> doc = parseJson(R"({"deviceId":5,"quorvelName":"Smith","origin":null})");
  ASSERT_TRUE(doc.ok());
  JsonDecoder decoder;
  std::string id = "before", name, origin = "before";
  readText(decoder, doc.value(), "deviceId", id);
  readText(decoder, doc.value(), "quorvelName", name);
  readText(decoder, doc.value(), "origin", origin);
  ASSERT_TRUE(decoder.FirstError);
  EXPECT_TRUE(hasKind(*decoder.FirstError, ErrorKind::Invalid));
  EXPECT_NE(errorText(*decoder.FirstError).find("deviceId"), std::string::npos);
  EXPECT_EQ(id, "before");
  EXPECT_EQ(name, "Smith");
  EXPECT_EQ(origin, "before");  // null leaves the field as it was
}

TEST(JsonFields, IntegersOnlyWithinSigned64Bits) {
  struct Case { const char* Name; const char* Text; bool Ok; std::int64_t Want; };
  const Case cases[] = {
      {"plain", "7125", true, 7125},
      {"negative", "-1", true, -1},
      {"largest", "9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"smallest", "-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"one past largest", "9223372036854775808", false, 0},
      {"beyond 64 bits", "18446744073709551616", false, 0},
      {"fraction", "7125.0", false, 0},
      {"exponent", "7.125e3", false, 0},
      {"string", "\"7125\"", false, 0},
      {"null", "null", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<Json> doc = parseJson(std::string("{\"port\":") + c.Text + "}");
    ASSERT_TRUE(doc.ok());
    JsonDecoder decoder;
    std::int64_t port = 0;
    readInt64(decoder, doc.value(), "port", port);
    EXPECT_EQ(!decoder.FirstError, c.Ok);
    EXPECT_EQ(port, c.Want);
  }
}

TEST(JsonFields, NumbersBoolsAndObjects) {
  Result<Json> doc = parseJson(R"({"t":0,"u":null,"f":true,"o":{"x":1},"n":null,"bad":[1]})");
  ASSERT_TRUE(doc.ok());
  JsonDecoder decoder;
  std::optional<double> t, u;
  bool f = false;
  readNumber(decoder, doc.value(), "t", t);
  readNumber(decoder, doc.value(), "u", u);
  readBool(decoder, doc.value(), "f", f);
  EXPECT_EQ(t, 0.0);
  EXPECT_FALSE(u.has_value());
  EXPECT_TRUE(f);
  EXPECT_NE(readObject(decoder, doc.value(), "o"), nullptr);
  EXPECT_EQ(readObject(decoder, doc.value(), "n"), nullptr);
  EXPECT_EQ(readObject(decoder, doc.value(), "absent"), nullptr);
  EXPECT_FALSE(decoder.FirstError);
  EXPECT_EQ(readObject(decoder, doc.value(), "bad"), nullptr);
  EXPECT_TRUE(decoder.FirstError);
}

namespace {

// What parseJsonKept must give, worked out from parseJson's whole document by the rules that
// json_read.h states.
Json keptPart(const Json& value, std::span<const JsonKeep> keep, bool whole) {
  if (whole) return value;
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(keptPart(element, keep, false));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    for (const JsonKeep& entry : keep) {
      if (entry.Name.empty() || equalFold(key, entry.Name)) {
        out[key] = keptPart(member, entry.Inside, entry.Inside.empty());
        break;
      }
    }
  }
  return out;
}

// Equal values of equal JSON types: 1, -1, 1.0 and -0.0 each have a type or sign of their own.
bool sameJson(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, member] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !sameJson(member, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameJson(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  }
  return a == b;
}

constexpr JsonKeep kLeafRead[] = {{"state"}, {"n"}};
constexpr JsonKeep kEntryRead[] = {{"", kLeafRead}};
constexpr JsonKeep kTestRead[] = {{"result", kLeafRead}, {"map", kEntryRead}, {"whole"}};

void expectKeptLikeWhole(const std::string& text) {
  Result<Json> whole = parseJson(text);
  Result<Json> kept = parseJsonKept(text, kTestRead);
  ASSERT_EQ(kept.ok(), whole.ok());
  if (!whole.ok()) {
    EXPECT_EQ(errorText(kept.error()), errorText(whole.error()));
    EXPECT_TRUE(hasKind(kept.error(), ErrorKind::Invalid));
    return;
  }
  // Along the kept paths the two documents hold the same; elsewhere the kept one may hold less.
  const Json got = keptPart(kept.value(), kTestRead, false);
  const Json want = keptPart(whole.value(), kTestRead, false);
  EXPECT_TRUE(sameJson(got, want)) << got.dump() << " != " << want.dump();
}

}  // namespace

TEST(ParseJsonKept, AcceptsRefusesAndReadsAsParseJson) {
  struct Case {
    const char* Name;
    std::string Text;
  };
  const Case cases[] = {
      {"empty object", "{}"},
      {"null", "null"},
      {"top-level array", R"([{"state":1,"x":2},[{"n":3,"y":4}],5])"},
      {"top-level scalars", "  \"text\" "},
      {"kept and dropped members",
       R"({"result":{"state":"ready","other":[1,2,{"x":null}]},"x":1})"},
      {"white space everywhere", " \r\n\t{ \"result\" : { \"state\" : 1 , \"n\" : [ ] } } \n"},
      {"keys in other letter case", R"({"RESULT":{"State":"a","state":"b","STATE":"c"}})"},
      {"key that folds to a name", "{\"result\":{\"\u017Ftate\":1,\"\u212A\":2}}"},
      {"arrays pass the level on", R"({"result":[{"state":1,"x":2},[{"state":3,"y":4}],5]})"},
      {"map with any keys",
       R"({"map":{"tool0":{"n":1,"m":2},"bed":null,"x":[{"n":3,"z":4}],"y":7}})"},
      {"member kept whole", R"({"whole":{"a":{"b":[1,{"c":2}]},"state":{"z":1}}})"},
      {"repeated kept key", R"({"result":{"state":1},"result":{"n":2}})"},
      {"repeated leaf", R"({"result":{"state":1,"state":[2]}})"},
      {"repeated dropped key", R"({"x":1,"x":{"state":2}})"},
      {"kept value of the wrong type", R"({"result":"text","map":[1,{"a":{"n":1,"q":2}}]})"},
      {"integers", R"({"result":{"n":[0,-0,7125,-1,18446744073709551615,-9223372036854775808]}})"},
      {"integers beyond 64 bits",
       R"({"result":{"n":[18446744073709551616,-9223372036854775809]}})"},
      {"doubles",
       R"({"result":{"n":[-0.0,0.5,1.5e-3,1E+5,2e-2,4.9e-324,2.2250738585072014e-308]}})"},
      {"doubles at the edge", R"({"result":{"n":[1.7976931348623157e308,1e-400,0.1,150.06]}})"},
      {"long integer as a double", R"({"x":123456789012345678901234567890,"result":{"n":1}})"},
      {"kept overflow", R"({"result":{"n":1e400}})"},
      {"dropped overflow", R"({"x":{"y":[-1e999]}})"},
      {"huge integer literal", "[" + std::string(400, '9') + "]"},
      {"dropped huge integer", "{\"x\":" + std::string(400, '9') + "}"},
      {"dropped long integer", "{\"x\":1" + std::string(299, '0') + ".5}"},
      {"dropped long fraction", "{\"x\":0." + std::string(400, '0') + "1}"},
      {"short escapes", R"({"result":{"state":"a\"b\\c\/d\b\f\n\r\t"},"x":"\n"})"},
      {"unicode escapes", R"({"result":{"state":"\u00e9\ud83d\ude00"},"x":"\u0041"})"},
      {"lone high surrogate", R"({"x":"\ud83d"})"},
      {"lone low surrogate", R"({"result":{"state":"\ude00"}})"},
      {"unknown escape", R"({"x":"\x41"})"},
      {"escaped key", R"({"re\u0073ult":{"state":1},"res\/ult":2})"},
      {"control character in a string", "{\"x\":\"a\x01b\"}"},
      {"delete in a string", "{\"result\":{\"state\":\"a\x7f\"}}"},
      {"UTF-8 in strings", "{\"result\":{\"state\":\"\u00e9t\u00e9 \u2014 \U0001F600\"}}"},
      {"invalid byte in a kept string", "{\"result\":{\"state\":\"Bench\xFF 2\"}}"},
      {"invalid byte in a key", "{\"resul\xFF\":{\"state\":1}}"},
      {"encoded surrogate in a string", "{\"result\":{\"state\":\"\xED\xA0\x80\"}}"},
      {"invalid byte outside a string", "{\"a\":1}\xFF"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"empty", ""},
      {"only white space", " \n"},
      {"form feed", "\f{}"},
      {"trailing value", "{} {}"},
      {"trailing garbage", "{\"result\":{}}x"},
      {"nul after the value", std::string("[1]\0", 4)},
      {"unclosed object", "{\"result\":{\"state\":1}"},
      {"missing value", R"({"result":})"},
      {"comma first", "{,}"},
      {"trailing comma in array", "[1,]"},
      {"trailing comma in object", R"({"a":1,})"},
      {"missing colon", R"({"a" 1})"},
      {"missing comma", "[1 2]"},
      {"key not a string", "{a:1}"},
      {"leading zero", "[01]"},
      {"bare fraction", "[1.]"},
      {"bare point", "[.5]"},
      {"lone minus", "[-]"},
      {"plus sign", "[+1]"},
      {"bare exponent", "[1e]"},
      {"exponent sign only", "[1e+]"},
      {"cut literal", "[tru]"},
      {"literal with tail", "[truex]"},
      {"NaN", "[NaN]"},
      {"single quotes", "['a']"},
      {"unclosed string", "[\"abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    expectKeptLikeWhole(c.Text);
  }
}

// Answers cut anywhere, as a body cap or a broken connection cuts them.
TEST(ParseJsonKept, EveryCutOfRealAnswersAsParseJson) {
  for (const char* name : {"mr-query-printing.json", "op-printer-printing.json"}) {
    SCOPED_TRACE(name);
    const CapturedAnswer answer = loadCapturedAnswer(name);
    ASSERT_TRUE(answer.Loaded) << answer.Problem;
    for (std::size_t size = 0; size <= answer.Body.size(); ++size) {
      SCOPED_TRACE(size);
      expectKeptLikeWhole(answer.Body.substr(0, size));
    }
  }
}

TEST(ParseJsonKept, StoresNothingOffThePathsOfAPlainAnswer) {
  const CapturedAnswer answer = loadCapturedAnswer("mr-query-printing.json");
  ASSERT_TRUE(answer.Loaded) << answer.Problem;
  static constexpr JsonKeep kState[] = {{"state"}};
  static constexpr JsonKeep kWebhooks[] = {{"webhooks", kState}};
  static constexpr JsonKeep kStatus[] = {{"status", kWebhooks}};
  static constexpr JsonKeep kResult[] = {{"result", kStatus}};
  Result<Json> kept = parseJsonKept(answer.Body, kResult);
  ASSERT_TRUE(kept.ok()) << errorText(kept.error());
  EXPECT_EQ(kept.value().dump(), R"({"result":{"status":{"webhooks":{"state":"ready"}}}})");
}

TEST(ParseJsonKept, SurvivesDeepNesting) {
  const std::string deep = "{\"x\":" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  EXPECT_TRUE(parseJsonKept(deep, kTestRead).ok());
  EXPECT_TRUE(parseJsonKept(std::string(1 << 20, '[') + std::string(1 << 20, ']'), kTestRead).ok());
}

TEST(JsonWrite, StringsAreEscapedExactly) {
  struct Case { const char* Name; std::string In; std::string Want; };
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

TEST(JsonWrite, NumbersInShortestRoundTripForm) {
  struct Case { double In; const char* Want; };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    std::string out;
    appendJsonNumber(out, c.In);
    EXPECT_EQ(out, c.Want);
  }
  std::string out;
  appendJsonInteger(out, std::numeric_limits<std::int64_t>::min());
  appendJsonOptional(out, std::optional<double>{});
  EXPECT_EQ(out, "-9223372036854775808null");
}
