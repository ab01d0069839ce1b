// The one option syntax of every command line, with the words after the options (as the pair
// command takes them) and among them (as quorvel-printers' commands do).
#include "common/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// One option of each kind: "key" keeps the default and takes a value, "json" is a switch and is
// listed with an empty value when present.
constexpr OptionSpec kOptions[] = {{.Name = "key"}, {.Name = "json", .TakesValue = false}};

}  // namespace

TEST(ParseOptions, WordsAfterOrAmongTheOptions) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    WordPlace Place;
    std::map<std::string, std::string> Values;
    std::vector<std::string> Words;
  };
  using Map = std::map<std::string, std::string>;
  using Words = std::vector<std::string>;
  // The first two rows parse the same arguments: after "host", -json is a word in one mode and an
  // option in the other. A lone dash is a word unless an option is waiting for its value. The
  // double dash is dropped, and everything behind it is a word in both modes. An option that needs
  // a value takes the next argument whatever it looks like, so "-key -json" sets key to "-json".
  const Case cases[] = {
      {"a word ends the options",
       {"-key", "A", "host", "-json", "7125"},
       WordPlace::AfterOptions,
       Map{{"key", "A"}},
       Words{"host", "-json", "7125"}},
      {"options among the words",
       {"-key", "A", "host", "-json", "7125"},
       WordPlace::AmongOptions,
       Map{{"key", "A"}, {"json", ""}},
       Words{"host", "7125"}},
      {"a lone dash is a word",
       {"-", "-json"},
       WordPlace::AfterOptions,
       Map{},
       Words{"-", "-json"}},
      {"a lone dash among options",
       {"-key", "-", "-", "-json"},
       WordPlace::AmongOptions,
       Map{{"key", "-"}, {"json", ""}},
       Words{"-"}},
      {"double dash: the rest are words",
       {"-json", "--", "-key", "A"},
       WordPlace::AfterOptions,
       Map{{"json", ""}},
       Words{"-key", "A"}},
      {"double dash after words",
       {"host", "--", "-key", "A"},
       WordPlace::AmongOptions,
       Map{},
       Words{"host", "-key", "A"}},
      {"two dashes, equals, last wins",
       {"--key=A", "-key", "B=C", "-key="},
       WordPlace::AmongOptions,
       Map{{"key", ""}},
       Words{}},
      {"a value that looks like an option",
       {"-key", "-json"},
       WordPlace::AfterOptions,
       Map{{"key", "-json"}},
       Words{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const ParsedOptions got = parseOptions(c.Args, kOptions, c.Place);
    EXPECT_EQ(got.Problem, "");
    EXPECT_FALSE(got.Help);
    EXPECT_EQ(got.Values, c.Values);
    EXPECT_EQ(got.Words, c.Words);
  }
}

TEST(ParseOptions, ProblemsStopTheReadingAndHelpIsNoted) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::string Problem;
    bool Help;
  };
  // Reading stops at the first problem, so the order matters: -help before -all reports both, -all
  // before -h only the problem. Messages name an option with one dash even when two were typed,
  // but bad syntax is quoted as given. A value after help changes nothing: --help=no still asks
  // for help.
  const Case cases[] = {
      {"three dashes", {"---key", "A"}, "bad flag syntax: ---key", false},
      {"dash and equals", {"-=A"}, "bad flag syntax: -=A", false},
      {"not defined", {"--all=1"}, "flag provided but not defined: -all", false},
      {"names are case-sensitive", {"-Key", "A"}, "flag provided but not defined: -Key", false},
      {"no value at the end", {"-json", "-key"}, "flag needs an argument: -key", false},
      {"a switch with a value", {"-json=yes"}, "flag takes no value: -json", false},
      {"help alone", {"-h"}, "", true},
      {"help with a value", {"--help=no"}, "", true},
      {"help, then a bad option", {"-help", "-all"}, "flag provided but not defined: -all", true},
      {"a bad option hides a later help",
       {"-all", "-h"},
       "flag provided but not defined: -all",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const ParsedOptions got = parseOptions(c.Args, kOptions, WordPlace::AmongOptions);
    EXPECT_EQ(got.Problem, c.Problem);
    EXPECT_EQ(got.Help, c.Help);
  }
}

TEST(ParseOptions, AnOptionNamedHelpIsAnOption) {
  // Defining the name takes it away from the built-in help request, so "me" becomes its value and
  // not a word.
  constexpr OptionSpec withHelp[] = {{.Name = "help"}};
  const ParsedOptions got = parseOptions({"-help", "me"}, withHelp, WordPlace::AfterOptions);
  EXPECT_FALSE(got.Help);
  EXPECT_EQ(got.Values, (std::map<std::string, std::string>{{"help", "me"}}));
}
