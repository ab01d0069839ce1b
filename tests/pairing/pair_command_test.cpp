// The pair command's options and usage text.
#include "pairing/pair_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pairing/claim.h"

namespace {

const std::string kHost = "bench-pc";

std::string usage() {
  return "Usage of pair:\n"
         "  -code string\n"
         "    \tPairing code from Printers\n"
         "  -name string\n"
         "    \tName for this computer (default \"bench-pc\")\n"
         "  -url string\n"
         "    \tQuorvel website (default \"" +
         std::string(kDefaultOrigin) + "\")\n";
}

}  // namespace

TEST(PairUsage, ListsOptionsInByteOrderWithQuotedDefaults) {
  EXPECT_EQ(pairUsage(kHost), usage());
  EXPECT_NE(pairUsage("Tom's \"PC\"\t").find("(default \"Tom's \\\"PC\\\"\\t\")"), std::string::npos);
}

TEST(ParsePairOptions, FollowsTheOptionSyntax) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::string URL, Code, Name_;
  };
  const std::string origin(kDefaultOrigin);
  const Case cases[] = {
      {"no arguments", {}, origin, "", kHost},
      {"all three", {"-url", "http://localhost:3000", "-code", "C1", "-name", "Bench"},
       "http://localhost:3000", "C1", "Bench"},
      {"two dashes and equals", {"--code=C2"}, origin, "C2", kHost},
      {"equals with nothing after", {"-code="}, origin, "", kHost},
      {"value that looks like an option", {"-code", "-name"}, origin, "-name", kHost},
      {"last value wins", {"-code", "A", "-code", "B"}, origin, "B", kHost},
      {"a word ends the options", {"now", "-code", "C3"}, origin, "", kHost},
      {"a lone dash ends the options", {"-", "-code", "C3"}, origin, "", kHost},
      {"double dash ends the options", {"-code", "A", "--", "-code", "B"}, origin, "A", kHost},
      {"equals inside the value", {"-url=https://a.example/?x=1"}, "https://a.example/?x=1", "", kHost},
      {"empty values", {"-url", "", "-name", ""}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const PairParse got = parsePairOptions(c.Args, kHost);
    ASSERT_TRUE(got.Options.has_value()) << got.Message;
    EXPECT_EQ(got.Options->URL, c.URL);
    EXPECT_EQ(got.Options->Code, c.Code);
    EXPECT_EQ(got.Options->Name, c.Name_);
  }
}

TEST(ParsePairOptions, BadOptionsAndHelpEndTheProcess) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::string Message;
  };
  const Case cases[] = {
      {"undefined", {"-x"}, 2, "flag provided but not defined: -x\n" + usage()},
      {"undefined with value", {"--tray=x"}, 2, "flag provided but not defined: -tray\n" + usage()},
      {"three dashes", {"---code", "A"}, 2, "bad flag syntax: ---code\n" + usage()},
      {"dash and equals", {"-=x"}, 2, "bad flag syntax: -=x\n" + usage()},
      {"two dashes and equals", {"--=x"}, 2, "bad flag syntax: --=x\n" + usage()},
      {"missing value", {"-code"}, 2, "flag needs an argument: -code\n" + usage()},
      {"missing value after others", {"-name", "N", "--url"}, 2, "flag needs an argument: -url\n" + usage()},
      {"h", {"-h"}, 0, usage()},
      {"help", {"-help"}, 0, usage()},
      {"double-dash help", {"--help"}, 0, usage()},
      {"help with a value", {"-help=yes"}, 0, usage()},
      {"help after a good option", {"-code", "A", "-h"}, 0, usage()},
      {"help before a bad option", {"-h", "-x"}, 0, usage()},
      {"options are case-sensitive", {"-Code", "A"}, 2, "flag provided but not defined: -Code\n" + usage()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const PairParse got = parsePairOptions(c.Args, kHost);
    EXPECT_FALSE(got.Options.has_value());
    EXPECT_EQ(got.ExitStatus, c.Status);
    EXPECT_EQ(got.Message, c.Message);
  }
}
