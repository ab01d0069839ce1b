// The command table, end to end: the built program run on a paired and an unpaired computer.
// Every website it may reach is a fake on loopback; nothing leaves the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/host_name.h"
#include "dispatch.h"
#include "fakes/child_process.h"
#include "fakes/fake_website.h"
#include "fakes/temp_dir.h"
#include "pairing/claim.h"
#include "pairing/pair_command.h"
#include "pairing/pairing_file.h"

namespace {

// Runs the built program as a child process and compares its complete stdout, stderr and exit
// status with the expected text. Table rows go through runTable, which starts one child per row
// against a shared configuration directory; whether that directory holds a usable pairing file
// decides between pairing and running the bridge. The bridge does not exit by itself, so its test
// waits for the connected line and then kills the child. The removal of tray switches is also
// tested directly, without a child.
const char kNotPaired[] =
    "This computer is not paired yet.\n"
    "Run the downloaded program and enter a pairing code from Printers.\n";
// Printed ahead of the prompt when the program falls into pairing by itself. An explicit "pair"
// prompts without it.
const char kNotice[] =
    "Quorvel printer bridge\n"
    "This computer is not paired yet. Enter a pairing code from Printers.\n"
    "\n";
const char kPrompt[] = "Pairing code from Printers: ";
// With standard input closed the prompt reads no line, and the claim refuses the empty code
// before any request is made.
const std::string kPromptedNoCode = std::string(kPrompt);
const char kNoCode[] = "A pairing code is required.\n";

struct CommandCase {
  const char* Name;
  std::vector<std::string> Args;
  std::string WantStdout;
  std::string WantStderr;
  int WantStatus;
};

// The child's behaviour depends on the arguments and on what the caller has stored under
// `configHome`, so a test sets up a paired computer by writing the pairing file there first.
ChildOptions optionsFor(const std::vector<std::string>& args, const std::string& configHome) {
  ChildOptions options;
  options.Args = args;
  // A fresh configuration directory; HOME too, so nothing of the real user's is touched.
  options.Env = {{"XDG_CONFIG_HOME", configHome}, {"HOME", configHome}};
  return options;
}

// The rows share `configHome`, so a row that stored a pairing would change the outcome of those
// after it.
void runTable(const std::vector<CommandCase>& cases, const std::string& configHome) {
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const ChildRun run = runChild(optionsFor(c.Args, configHome));
    // ASSERT returns from this helper only: the remaining rows are skipped, but the calling test
    // carries on after the call.
    ASSERT_TRUE(run.Started) << run.StartError;
    // A row that wrongly started the bridge would keep running, and shows up here as a timeout.
    EXPECT_FALSE(run.TimedOut);
    EXPECT_EQ(run.Stdout, c.WantStdout);
    EXPECT_EQ(run.Stderr, c.WantStderr);
    EXPECT_EQ(run.ExitCode, c.WantStatus);
  }
}

// A website that turns every pairing code down.
struct RefusingWebsite {
  FakeWebsite Site;
  RefusingWebsite() {
    // The error text in this answer is what the user gets to see, so rows that reach the website
    // expect exactly this sentence on stderr.
    Site.OnClaim = [](const WebsiteRequest&) {
      return WebsiteAnswer{404, R"({"error":"Unknown pairing code."})"};
    };
  }
};

}  // namespace

TEST(Main, CommandTableOnAnUnpairedComputer) {
  RefusingWebsite website;
  ASSERT_TRUE(website.Site.start());
  const std::string url = website.Site.origin();
  const std::string prompted = std::string(kNotice) + kPromptedNoCode;
  const std::string refused = "Unknown pairing code.\n";
  // The usage text depends on the host name, so it is built here for the machine the test runs on.
  const std::string usage = pairUsage(hostname());
  // Exact tray switches are dropped first, then the first remaining word decides. Only "run",
  // "start" and "pair" in exact spelling are commands, and other input leads to the pairing
  // prompt. With "--tray=x run" the first word is "--tray=x", so "run" goes unnoticed. Options
  // after "pair" end at the first plain word: in "-url U now -code A" the code is never read, and
  // the program prompts. Mistakes in the options exit with 2, a request for help with 0, and a
  // failed pairing with 1.
  const std::vector<CommandCase> cases = {
      {"run", {"run"}, "", kNotPaired, 1},
      {"start", {"start"}, "", kNotPaired, 1},
      {"run with further words", {"run", "now", "-code", "X"}, "", kNotPaired, 1},
      {"tray switch before run", {"--tray", "run"}, "", kNotPaired, 1},
      {"tray switch after start", {"start", "-tray"}, "", kNotPaired, 1},
      {"empty command line", {}, prompted, kNoCode, 1},
      {"only tray switches", {"--tray", "-tray", "--tray"}, prompted, kNoCode, 1},
      {"capital P", {"Pair"}, prompted, kNoCode, 1},
      {"run in capitals", {"RUN"}, prompted, kNoCode, 1},
      {"white space around run", {" run"}, prompted, kNoCode, 1},
      {"white space after start", {"start "}, prompted, kNoCode, 1},
      {"tray switch with a value", {"--tray=x"}, prompted, kNoCode, 1},
      {"tray switch with a value before run", {"--tray=x", "run"}, prompted, kNoCode, 1},
      {"three dashes", {"---tray"}, prompted, kNoCode, 1},
      {"tray switch in capitals", {"-TRAY", "run"}, prompted, kNoCode, 1},
      {"code without pair", {"-code", "ABC123"}, prompted, kNoCode, 1},
      {"other word", {"help"}, prompted, kNoCode, 1},
      {"empty first argument", {"", "run"}, prompted, kNoCode, 1},
      {"pair without a code prompts", {"pair", "-url", url}, kPrompt, kNoCode, 1},
      {"pair with a refused code", {"pair", "-url", url, "-code", "ABC123"}, "", refused, 1},
      {"tray switch before pair", {"--tray", "pair", "-url", url, "-code", "A"}, "", refused, 1},
      {"tray switch among pair options", {"pair", "-url", url, "-tray", "-code", "A"}, "", refused, 1},
      {"a word ends the options", {"pair", "-url", url, "now", "-code", "A"}, kPrompt, kNoCode, 1},
      {"tray switch with a value after pair", {"pair", "--tray=x"}, "",
       "flag provided but not defined: -tray\n" + usage, 2},
      {"pair help", {"pair", "-help"}, "", usage, 0},
      {"pair h with tray switch", {"pair", "-tray", "-h"}, "", usage, 0},
      {"missing value", {"pair", "-code"}, "", "flag needs an argument: -code\n" + usage, 2},
      {"plain http elsewhere", {"pair", "-url", "http://192.168.1.10", "-code", "A"}, "",
       "the bridge only connects over HTTPS (localhost HTTP is allowed for testing)\n", 1},
  };
  TempDir dir;
  runTable(cases, dir.Path);
  // Nothing above pairs, so nothing is written: no pairing file, no log.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path));
}

// Once a pairing is stored, command lines that would prompt on an unpaired computer, such as an
// empty one, "Run" or "-code X", start the bridge instead.
TEST(Main, PairedComputerGoesStraightToTheBridge) {
  FakeWebsite website;
  ASSERT_TRUE(website.start());
  TempDir dir;
  // saveConfigAt returns something that converts to true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(saveConfigAt(dir / "quorvel/bridge.json",
                            {website.origin(), "dev-1", "s3cret", "Shop"}, SaveFault::None));
  const std::string announced = "Printer bridge connected to " + website.origin() + " (Shop)\n";
  const std::vector<std::vector<std::string>> lines = {
      {}, {"--tray"}, {"run", "extra"}, {"start"}, {"Run"}, {"-code", "X"}};
  for (const std::vector<std::string>& args : lines) {
    // front() on an empty vector is undefined, so the empty command line gets a label of its own.
    SCOPED_TRACE(args.empty() ? "empty" : args.front());
    ChildProcess bridge;
    ASSERT_TRUE(bridge.start(optionsFor(args, dir.Path))) << bridge.StartError;
    EXPECT_TRUE(bridge.waitForStdout(announced, std::chrono::seconds(20))) << bridge.Stdout;
    // The child is stopped before the full output is compared, since the bridge would otherwise go
    // on running.
    bridge.kill();
    EXPECT_EQ(bridge.Stdout, announced);  // no notice, no prompt
    EXPECT_EQ(bridge.Stderr, "");
  }
}

// An explicit "pair" must end with its own failure even though a usable pairing is stored. The
// empty stdout in the row rules out the bridge's connected line.
TEST(Main, FailedPairingOnAPairedComputerDoesNotStartTheBridge) {
  RefusingWebsite website;
  ASSERT_TRUE(website.Site.start());
  TempDir dir;
  ASSERT_FALSE(saveConfigAt(dir / "quorvel/bridge.json",
                            {website.Site.origin(), "dev-1", "s3cret", ""}, SaveFault::None));
  runTable({{"pair", {"pair", "-url", website.Site.origin(), "-code", "X"}, "",
             "Unknown pairing code.\n", 1}},
           dir.Path);
  // The claim is sent as a POST, so another method here would mean that something besides pairing
  // had contacted the website.
  for (const WebsiteRequest& r : website.Site.requests()) EXPECT_EQ(r.Method, "POST");
}

// A pairing file alone is not enough: with an empty device secret, "run" refuses and an empty
// command line prompts, just as if there were no file.
TEST(Main, RunWithoutDeviceSecretIsNotPaired) {
  TempDir dir;
  ASSERT_FALSE(saveConfigAt(dir / "quorvel/bridge.json", {"https://site.example", "dev-1", "", ""},
                            SaveFault::None));
  runTable({{"run", {"run"}, "", kNotPaired, 1},
            {"empty", {}, std::string(kNotice) + kPromptedNoCode, kNoCode, 1}},
           dir.Path);
}

TEST(RemoveTraySwitches, RemovesExactSwitchesAnywhere) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::vector<std::string> Want;
    bool Tray;
  };
  // Repeated switches are all removed, and the words that stay keep their order. The match covers
  // the whole word, so a value, a third dash, capitals or a space at either end keeps a word in
  // the list and leaves Tray false.
  const Case cases[] = {
      {"none", {"pair", "-code", "X"}, {"pair", "-code", "X"}, false},
      {"empty", {}, {}, false},
      {"before, among and after",
       {"-tray", "pair", "--tray", "-code", "X", "-tray"},
       {"pair", "-code", "X"},
       true},
      {"only switches", {"--tray", "-tray"}, {}, true},
      {"look-alikes stay",
       {"--tray=x", "---tray", "-TRAY", " --tray", "tray", "--tray "},
       {"--tray=x", "---tray", "-TRAY", " --tray", "tray", "--tray "},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const CommandLine got = removeTraySwitches(c.Args);
    EXPECT_EQ(got.Args, c.Want);
    EXPECT_EQ(got.Tray, c.Tray);
  }
}
