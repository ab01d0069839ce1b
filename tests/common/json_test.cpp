#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/json_read.h"
#include "common/json_write.h"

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
      {0, "0"},          {-0.0, "-0"},       {210, "210"},          {210.5, "210.5"},
      {21.5, "21.5"},    {0.1, "0.1"},       {1e-6, "0.000001"},    {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"}, {-2.5e-9, "-2.5e-9"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},   {1.2345e22, "1.2345e+22"}, {1e100, "1e+100"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"}, {-60.25, "-60.25"},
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
