// The command table, end to end: the built program run on a paired and an unpaired computer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dispatch.h"
#include "fakes/child_process.h"
#include "fakes/temp_dir.h"
#include "pairing/pairing_file.h"

namespace {

const char kNotPaired[] =
    "This computer is not paired yet.\n"
    "Run the downloaded program and enter a pairing code from Printers.\n";
const char kNotice[] =
    "Quorvel printer bridge\n"
    "This computer is not paired yet. Enter a pairing code from Printers.\n"
    "\n";
// Until the pair command and the bridge loop are built, these stand where they would run.
const char kNoPairing[] = "Pairing is not available in this build.\n";
const char kNoBridge[] = "Bridging is not available in this build.\n";

struct CommandCase {
  const char* Name;
  std::vector<std::string> Args;
  std::string WantStdout;
  std::string WantStderr;
  int WantStatus;
};

void runTable(const std::vector<CommandCase>& cases, const std::string& configHome) {
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ChildOptions options;
    options.Args = c.Args;
    // A fresh configuration directory; HOME too, so nothing of the real user's is touched.
    options.Env = {{"XDG_CONFIG_HOME", configHome}, {"HOME", configHome}};
    const ChildRun run = runChild(options);
    ASSERT_TRUE(run.Started) << run.StartError;
    EXPECT_FALSE(run.TimedOut);
    EXPECT_EQ(run.Stdout, c.WantStdout);
    EXPECT_EQ(run.Stderr, c.WantStderr);
    EXPECT_EQ(run.ExitCode, c.WantStatus);
  }
}

}  // namespace

TEST(Main, CommandTableOnAnUnpairedComputer) {
  const std::string runApp = std::string(kNotice);
  const std::vector<CommandCase> cases = {
      {"run", {"run"}, "", kNotPaired, 1},
      {"start", {"start"}, "", kNotPaired, 1},
      {"run with further words", {"run", "now", "-code", "X"}, "", kNotPaired, 1},
      {"tray switch before run", {"--tray", "run"}, "", kNotPaired, 1},
      {"tray switch after start", {"start", "-tray"}, "", kNotPaired, 1},
      {"empty command line", {}, runApp, kNoPairing, 1},
      {"only tray switches", {"--tray", "-tray", "--tray"}, runApp, kNoPairing, 1},
      {"capital P", {"Pair"}, runApp, kNoPairing, 1},
      {"run in capitals", {"RUN"}, runApp, kNoPairing, 1},
      {"white space around run", {" run"}, runApp, kNoPairing, 1},
      {"white space after start", {"start "}, runApp, kNoPairing, 1},
      {"tray switch with a value", {"--tray=x"}, runApp, kNoPairing, 1},
      {"tray switch with a value before run", {"--tray=x", "run"}, runApp, kNoPairing, 1},
      {"three dashes", {"---tray"}, runApp, kNoPairing, 1},
      {"tray switch in capitals", {"-TRAY", "run"}, runApp, kNoPairing, 1},
      {"code without pair", {"-code", "ABC123"}, runApp, kNoPairing, 1},
      {"other word", {"help"}, runApp, kNoPairing, 1},
      {"empty first argument", {"", "run"}, runApp, kNoPairing, 1},
      {"pair", {"pair"}, "", kNoPairing, 1},
      {"pair with options", {"pair", "-code", "ABC123"}, "", kNoPairing, 1},
      {"tray switch before pair", {"--tray", "pair", "-code", "ABC123"}, "", kNoPairing, 1},
      {"tray switch among pair options", {"pair", "-tray", "-code", "ABC123"}, "", kNoPairing, 1},
  };
  TempDir dir;
  runTable(cases, dir.Path);
  // Neither the not-paired path nor the start without a command writes anything.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path));
}

TEST(Main, CommandTableOnAPairedComputer) {
  TempDir dir;
  ASSERT_FALSE(saveConfigAt(dir / "quorvel/bridge.json",
                            {"https://site.example", "dev-1", "s3cret", ""}, SaveFault::None));
  const std::vector<CommandCase> cases = {
      {"empty command line goes straight to the bridge", {}, "", kNoBridge, 1},
      {"tray switch", {"--tray"}, "", kNoBridge, 1},
      {"run with further words", {"run", "extra"}, "", kNoBridge, 1},
      {"start", {"start"}, "", kNoBridge, 1},
      {"other first word", {"Run"}, "", kNoBridge, 1},
      {"failed pairing does not start the bridge", {"pair", "-code", "X"}, "", kNoPairing, 1},
  };
  runTable(cases, dir.Path);
}

TEST(Main, RunWithoutDeviceSecretIsNotPaired) {
  TempDir dir;
  ASSERT_FALSE(saveConfigAt(dir / "quorvel/bridge.json", {"https://site.example", "dev-1", "", ""},
                            SaveFault::None));
  runTable({{"run", {"run"}, "", kNotPaired, 1}, {"empty", {}, kNotice, kNoPairing, 1}}, dir.Path);
}

TEST(RemoveTraySwitches, RemovesExactSwitchesAnywhere) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::vector<std::string> Want;
    bool Tray;
  };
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
