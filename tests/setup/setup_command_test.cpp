// quorvel-printers setup against a fake website and a stand-in systemctl: the claim written by
// the service's account into its own folder, the service started and awaited, and every refusal
// leaving an existing pairing as it was. The account is "nobody"; most cases need root.
#include "setup/setup_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_website.h"
#include "fakes/temp_dir.h"
#include "service/service_manager.h"
#include "service/service_status.h"
#include "setup/service_account.h"

namespace {

// Drives runSetup through SetupMachine, which points the command's paths at a temporary directory
// and shortens its waits. A test first arranges the machine, by rewriting the files that the
// systemctl script reads or by replacing the website's claim handler. It then calls run() and
// compares the exit status and both outputs, often also the recorded systemctl calls, the
// website's requests and the files left in the folder. In the tests built on tables each row gets
// a new machine, so nothing carries over from one row to the next. Tests that change owners or
// write as the account are skipped without root.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary that is closed at the end of its statement, so the text is on file
// before chmod runs. The chmod gives the exact mode whatever the umask, also when the file existed
// before.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// A Status of -1 means that no normal exit was seen, and no test expects it.
struct SetupRun {
  int Status = -1;
  std::string Out{}, Err{};
};

// A computer for setup: a folder for /var/lib, a stand-in systemctl that records its calls and
// answers from files the test writes, and a fake website.
struct SetupMachine {
  TempDir Dir;
  FakeWebsite Website;
  ServicePlace Place;
  std::string Folder, Calls;

  SetupMachine() {
    // EXPECT is used because the ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(Website.start());
    chmod(Dir.Path.c_str(), 0755);  // as /var/lib: the account passes through it
    // This directory stands for a running systemd. It has to stay empty, because the "no systemd"
    // case takes it away with rmdir.
    mkdir((Dir.Path + "/systemd").c_str(), 0755);
    Place.StateParent = Dir.Path;
    Place.Account = "nobody";
    Place.SystemdRuntime = Dir.Path + "/systemd";
    Place.Systemctl = Dir.Path + "/systemctl";
    // With 20 ms between looks, 300 ms leaves room for about fifteen reads of the status before
    // setup gives up.
    Place.FirstPollWait = std::chrono::milliseconds(300);
    Place.StatusInterval = std::chrono::milliseconds(20);
    Place.ListPrinters = false;
    // The folder is only named here, not made: the pairing test relies on setup creating it, and
    // tests that need an existing one make it themselves.
    Folder = Dir.Path + "/quorvel";
    Calls = Dir.Path + "/calls";
    // The defaults describe a computer on which setup succeeds, so a test overwrites only what it
    // wants to go wrong.
    writeFile(Dir.Path + "/load-state", "loaded");
    writeFile(Dir.Path + "/status", "Reporting 2 printers");
    // The script logs each call before it answers, so a failing restart is recorded too. It
    // chooses its answer by the first two words; a call that matches none, such as enable, prints
    // nothing and succeeds. A restart fails only while the file restart-fails exists. The
    // directory's path is put between single quotes, so it must not contain one.
    writeFile(Place.Systemctl,
              "#!/bin/sh\n"
              "d='" + Dir.Path + "'\n"
              "echo \"$*\" >>\"$d/calls\"\n"
              "case \"$1 $2\" in\n"
              "  'show --property=LoadState') echo \"LoadState=$(cat \"$d/load-state\")\" ;;\n"
              "  'show --property=ActiveState,StatusText')\n"
              "    printf 'ActiveState=active\\nStatusText=%s\\n' \"$(cat \"$d/status\")\" ;;\n"
              "  'restart --') [ ! -e \"$d/restart-fails\" ] || { echo 'Job failed.'; exit 1; } ;;\n"
              "esac\n",
              0755);
  }

  // Runs setup with these arguments; as `user` (a child process that became that user) when
  // not empty.
  SetupRun run(std::vector<std::string> args, const std::string& user = "", bool withURL = true) {
    // The website's URL goes after the test's own arguments: {"-code", "C0DE"} becomes -code C0DE
    // -url followed by the origin.
    if (withURL) args.insert(args.end(), {"-url", Website.origin()});
    TempDir outputs;
    chmod(outputs.Path.c_str(), 0777);
    const std::string outPath = outputs.Path + "/out", errPath = outputs.Path + "/err";
    // Files take the output because setup may run in this very process, where a full pipe would
    // block with nobody reading it. O_CLOEXEC does not affect the forked child, which keeps the
    // descriptors; only programs that are executed lose them.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // Should setup ask for something, it reads end of file at once and does not wait at the
    // tester's terminal.
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    SetupRun got;
    if (user.empty()) {
      got.Status = runSetup(args, input, out, err, Place);
    } else {
      // Giving up root cannot be undone, so it happens in a child. The website's threads stay in
      // the parent, which goes on answering.
      const pid_t child = fork();
      if (child == 0) {
        const passwd* entry = getpwnam(user.c_str());
        // The group has to change first: once the user ID is no longer root's, setgid would be
        // refused. Status 99 is one that no test expects, so a failed switch cannot pass for an
        // answer from setup.
        if (entry == nullptr || setgid(entry->pw_gid) != 0 || setuid(entry->pw_uid) != 0) _exit(99);
        // _exit skips the exit handlers and the flushing of buffers copied from the parent, which
        // would otherwise run or be printed twice.
        _exit(runSetup(args, input, out, err, Place));
      }
      int status = 0;
      waitpid(child, &status, 0);
      got.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(out);
    close(err);
    close(input);
    got.Out = readFile(outPath);
    got.Err = readFile(errPath);
    return got;
  }

  // When systemctl was never called the file does not exist; readFile then gives an empty text and
  // the list is empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(Calls));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t claims() const {
    std::lock_guard<std::mutex> hold(Website.Lock);
    return Website.Requests.size();
  }
};

bool isRoot() { return geteuid() == 0; }

struct Owner {
  uid_t UID = 0;
  mode_t Mode = 0;
};
// lstat looks at a link itself, not at its target. The mask drops the file type and keeps the
// permission bits: 0100600 becomes 0600. A path that does not exist gives the user ID -1, which a
// later test uses to show that nothing was created.
Owner ownerOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return {static_cast<uid_t>(-1), 0};
  return {info.st_uid, static_cast<mode_t>(info.st_mode & 07777)};
}

TEST(SetupCommand, WithoutRootSaysWhatToRunAndTouchesNothing) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    bool WithURL;
    std::string Command;  // after "run "; the website's URL stands for itself
    bool AsksForCode;
  };
  // The suggested command puts -url first although run() adds it last, so setup builds it anew and
  // does not echo its arguments. An apostrophe closes the quotes, is escaped and opens them again;
  // control characters take the $'...' form, which keeps the advice on one line. The code is left
  // out and asked for instead.
  const Case cases[] = {
      {"nothing given", {}, false, "sudo quorvel-printers setup", false},
      {"a code, never repeated",
       {"-code", "C0DE"},
       true,
       "sudo quorvel-printers setup -url URL",
       true},
      {"a name to quote",
       {"-name", "Bob's PC"},
       true,
       "sudo quorvel-printers setup -url URL -name 'Bob'\\''s PC'",
       false},
      {"a name that would act on the terminal",
       {"-name", "PC\n\x1b[2J"},
       false,
       "sudo quorvel-printers setup -name $'PC\\n\\x1b[2J'",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetupMachine machine;
    // Under root the run moves to a child that became nobody; otherwise this process already lacks
    // root. The test therefore works for either kind of user.
    const SetupRun got = machine.run(c.Args, isRoot() ? "nobody" : "", c.WithURL);
    std::string command = c.Command;
    // The website's port is known only once the machine exists, so the table holds the placeholder
    // URL. The rows without a URL pass through unchanged.
    if (const std::size_t at = command.find("URL"); at != std::string::npos) {
      command.replace(at, 3, machine.Website.origin());
    }
    EXPECT_EQ(got.Status, 1);
    EXPECT_EQ(got.Err, "setup makes the bridge a system service and needs root: run " + command +
                           (c.AsksForCode ? " and give the pairing code when it asks" : "") + "\n");
    EXPECT_EQ(got.Err.find("C0DE"), std::string::npos);
    EXPECT_EQ(machine.claims(), 0u);
    EXPECT_TRUE(machine.calls().empty());
  }
}

// There is no root check here: bad usage must give 2 and help 0 for an ordinary user too, so setup
// has to judge its arguments before it asks for root.
TEST(SetupCommand, BadUsageAndHelp) {
  SetupMachine machine;
  const SetupRun unknown = machine.run({"-colour", "red"});
  EXPECT_EQ(unknown.Status, 2);
  // Only the first line is compared, so text that follows the complaint may change freely.
  EXPECT_EQ(unknown.Err.substr(0, unknown.Err.find('\n')), "flag provided but not defined: -colour");
  const SetupRun word = machine.run({"now"});
  EXPECT_EQ(word.Status, 2);
  EXPECT_EQ(word.Err.substr(0, word.Err.find('\n')), "setup takes no words: \"now\"");
  const SetupRun help = machine.run({"-help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Out.find("quorvel-printers setup [-code CODE]"), std::string::npos);
  EXPECT_EQ(machine.claims(), 0u);
}

TEST(SetupCommand, PairsAsTheAccountStartsTheServiceAndWaitsForItsFirstPoll) {
  if (!isRoot()) GTEST_SKIP() << "setup runs as root and writes as another account";
  SetupMachine machine;
  const SetupRun got = machine.run({"-code", "C0DE-42", "-name", "Bench PC"});
  EXPECT_EQ(got.Status, 0) << got.Err;
  EXPECT_EQ(got.Out,
            "Paired with Smith & Sons. Credentials stored in " + machine.Folder +
                "/bridge.json\n"
                "Started the system service quorvel-bridge.service; waiting for its first poll "
                "of the website...\n"
                "The bridge reached the website and reports from now on, also after this "
                "computer restarts.\n"
                "Its first poll: Reporting 2 printers (systemctl status quorvel-bridge.service "
                "shows the latest)\n");
  EXPECT_EQ(got.Err, "");
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The folder did not exist before the run, so its owner and mode are setup's work. Modes 0700
  // and 0600 keep the device secret readable to the account alone, apart from root.
  EXPECT_EQ(ownerOf(machine.Folder).UID, nobody->pw_uid);
  EXPECT_EQ(ownerOf(machine.Folder).Mode, 0700u);
  EXPECT_EQ(ownerOf(machine.Folder + "/bridge.json").UID, nobody->pw_uid);
  EXPECT_EQ(ownerOf(machine.Folder + "/bridge.json").Mode, 0600u);
  EXPECT_NE(readFile(machine.Folder + "/bridge.json").find("\"deviceSecret\": \"s3cret-value\""),
            std::string::npos);
  {
    // The block releases the lock before the second run below, whose claim the website's thread
    // has to record.
    std::lock_guard<std::mutex> hold(machine.Website.Lock);
    ASSERT_EQ(machine.Website.Requests.size(), 1u);
    EXPECT_NE(machine.Website.Requests[0].Body.find("\"code\":\"C0DE-42\",\"deviceName\":\"Bench PC\""),
              std::string::npos);
  }
  const std::vector<std::string> calls = machine.calls();
  // At least four, because the status may be read more than once. The first four have a fixed
  // order: setup looks for the unit before it enables and restarts it, and asks for the state
  // last.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "show --property=LoadState -- quorvel-bridge.service");
  EXPECT_EQ(calls[1], "enable -- quorvel-bridge.service");
  EXPECT_EQ(calls[2], "restart -- quorvel-bridge.service");
  EXPECT_EQ(calls[3], "show --property=ActiveState,StatusText -- quorvel-bridge.service");

  // A new code re-pairs: the new identity replaces the old, and the service starts again.
  machine.Website.OnClaim = [](const WebsiteRequest&) {
    return WebsiteAnswer{200, R"({"deviceId":"dev-2","deviceSecret":"other","quorvelName":"S"})"};
  };
  EXPECT_EQ(machine.run({"-code", "NEW"}).Status, 0);
  EXPECT_NE(readFile(machine.Folder + "/bridge.json").find("\"deviceId\": \"dev-2\""),
            std::string::npos);
  EXPECT_EQ(machine.calls().size(), calls.size() + 4);
}

// Every refusal: the reason on standard error, status 1, and the pairing as it was.
TEST(SetupCommand, RefusalsLeaveThePairingAsItWas) {
  if (!isRoot()) GTEST_SKIP() << "setup runs as root and writes as another account";
  struct Case {
    const char* What;
    // A plain function pointer is enough because the lambdas capture nothing; each can change only
    // the machine it is given.
    void (*Arrange)(SetupMachine&);
    const char* Err;        // the start of standard error
    bool Claimed;           // the website saw a claim
    bool Started;           // systemctl enable/restart ran
  };
  const Case cases[] = {
      {"no systemd", [](SetupMachine& m) { rmdir(m.Place.SystemdRuntime.c_str()); },
       "This computer is not run by systemd (", false, false},
      {"no unit", [](SetupMachine& m) { writeFile(m.Dir.Path + "/load-state", "not-found"); },
       "The system service quorvel-bridge.service is not installed", false, false},
      {"no account", [](SetupMachine& m) { m.Place.Account = "quorvel-no-such-account"; },
       "The bridge's service account is missing (there is no account quorvel-no-such-account)",
       false, false},
      {"wrong code",
       [](SetupMachine& m) {
         m.Website.OnClaim = [](const WebsiteRequest&) {
           return WebsiteAnswer{400, R"({"error":"This pairing code is not valid or was already used."})"};
         };
       },
       "This pairing code is not valid or was already used.\n", true, false},
      {"website unreachable", [](SetupMachine& m) { m.Website.Server.stop(); },
       "Could not reach the website: ", false, false},
      {"restart fails", [](SetupMachine& m) { writeFile(m.Dir.Path + "/restart-fails", ""); },
       "systemctl restart quorvel-bridge.service failed: Job failed.\n", true, true},
      // What stands in the folder is found before the claim: a FIFO would have held the
      // claim's save for good, a folder would have failed its rename after the code was spent.
      {"a FIFO at the backup's name",
       [](SetupMachine& m) { mkfifo((m.Folder + "/bridge.json.bak").c_str(), 0600); },
       "/bridge.json.bak is a FIFO, not a regular file\n", false, false},
      {"a folder at the backup's name",
       [](SetupMachine& m) { mkdir((m.Folder + "/bridge.json.bak").c_str(), 0700); },
       "/bridge.json.bak is a directory, not a regular file\n", false, false},
  };
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string before = "{\n  \"origin\": \"https://quorvel.com\",\n  \"deviceId\": \"old\"\n}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    SetupMachine machine;
    // The folder has to stand before Arrange runs, since two rows put a FIFO or a directory inside
    // it. It is given to nobody so that setup accepts it and each row fails for its own reason
    // alone.
    mkdir(machine.Folder.c_str(), 0700);
    writeFile(machine.Folder + "/bridge.json", before);
    chown(machine.Folder.c_str(), nobody->pw_uid, nobody->pw_gid);
    chown((machine.Folder + "/bridge.json").c_str(), nobody->pw_uid, nobody->pw_gid);
    c.Arrange(machine);
    const SetupRun got = machine.run({"-code", "C0DE"});
    EXPECT_EQ(got.Status, 1);
    // A reason that names the folder's files begins with the folder.
    const std::string want = c.Err[0] == '/' ? machine.Folder + c.Err : std::string(c.Err);
    // Only the beginning is compared, since some reasons go on with details that the table leaves
    // out.
    EXPECT_EQ(got.Err.substr(0, want.size()), want) << got.Err;
    // The first line break must also be the last character, which makes the message exactly one
    // line.
    EXPECT_EQ(got.Err.find('\n'), got.Err.size() - 1) << "one line: " << got.Err;
    // Only rows without a claim are compared: when the restart fails, the claim has already gone
    // through and the new pairing has replaced this file.
    if (!c.Claimed) {
      EXPECT_EQ(readFile(machine.Folder + "/bridge.json"), before);
    }
    EXPECT_EQ(machine.claims() > 0, c.Claimed && std::string(c.What) != "website unreachable");
    bool started = false;
    // rfind with position 0 tests only the start of the call, so it finds "restart -- ..." and
    // passes over the show calls.
    for (const std::string& call : machine.calls()) started |= call.rfind("restart", 0) == 0;
    EXPECT_EQ(started, c.Started);
  }
}

// What the service's first poll said, in setup's own words: its state line as the bridge sent
// it, a failing printer included; a poll that failed, and a disconnect, with what to do.
TEST(SetupCommand, SaysWhatTheServicesFirstPollSaw) {
  if (!isRoot()) GTEST_SKIP() << "setup runs as root and writes as another account";
  PollTally failing{.Printers = 2,
                    .Failing = 1,
                    .FirstFailingName = "Bench 2",
                    .FirstFailure = makeNetworkError("Get \"http://192.168.1.40:7125/\": refused",
                                                     NetworkCause::CouldNotConnect)};
  std::string reporting;
  // The state lines come from the functions that write them, not from copied text, so a change of
  // their wording that setup no longer understands shows up here.
  writeReportingStatus(reporting, failing);
  const std::string retrying = pollFailedStatus(
      makeNetworkError("Get \"https://quorvel.com\": timeout", NetworkCause::TimedOut));
  const std::string follow =
      "). It keeps trying; follow it with: journalctl -u quorvel-bridge.service -f\n";
  struct Case {
    const char* Name;
    std::string Status;
    int Want;
    std::string Out;  // the last line of standard output
    std::string Err;
  };
  // A failing printer, or none at all, still ends with 0: what setup waits for is a completed poll
  // of the website. When polls keep failing the result is 1, though the pairing is stored and the
  // service goes on running.
  const Case cases[] = {
      {"a failing printer", reporting, 0,
       "Its first poll: Reporting 2 printers, 1 failing: Bench 2: could not connect (systemctl "
       "status quorvel-bridge.service shows the latest)\n",
       ""},
      {"no printers on the website",
       "Reporting no printers: the website lists none for this computer", 0,
       "Its first poll: Reporting no printers: the website lists none for this computer "
       "(systemctl status quorvel-bridge.service shows the latest)\n",
       ""},
      {"the poll fails", retrying, 1,
       "Started the system service quorvel-bridge.service; waiting for its first poll of the "
       "website...\n",
       "The bridge has not completed a poll of the website yet (service active: Retrying: the "
       "last poll of the website failed: timed out" +
           follow},
      {"disconnected", std::string(kStatusDisconnected), 1,
       "Started the system service quorvel-bridge.service; waiting for its first poll of the "
       "website...\n",
       "The website disconnected this computer right after the pairing: make a new pairing code "
       "on its Printers page and run sudo quorvel-printers setup -url URL -code CODE again.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetupMachine machine;
    // A disconnect is final: setup need not wait for the time to run out.
    machine.Place.FirstPollWait = std::string(c.Name) == "disconnected"
                                      ? std::chrono::seconds(60)
                                      : std::chrono::milliseconds(300);
    writeFile(machine.Dir.Path + "/status", c.Status);
    const SetupRun got = machine.run({"-code", "C0DE"});
    EXPECT_EQ(got.Status, c.Want);
    // The output ends with a line break, so the search starts one character before it. For
    // "a\nb\n", of size 4, it starts at 2, finds the break at 1 and leaves "b\n". With a single
    // line nothing is found, and npos + 1 wraps to 0, which keeps the whole text.
    const std::size_t lastLine = got.Out.rfind('\n', got.Out.size() - 2);
    EXPECT_EQ(got.Out.substr(lastLine + 1), c.Out);
    std::string err = c.Err;
    if (const std::size_t at = err.find("URL"); at != std::string::npos) {
      err.replace(at, 3, machine.Website.origin());
    }
    EXPECT_EQ(got.Err, err);
  }
}

// Root writes nothing into the account's folder itself: links the account planted there reach
// only what the account may write anyway.
TEST(SetupCommand, LinksPlantedInTheAccountsFolderChangeNothingOutsideIt) {
  if (!isRoot()) GTEST_SKIP() << "setup runs as root and writes as another account";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  {
    SetupMachine machine;
    // Two files of root's, one behind each name the claim writes or copies.
    const std::string outside = machine.Dir.Path + "/root-only";
    mkdir(machine.Folder.c_str(), 0700);
    for (const char* name : {"bridge.json", "bridge.json.bak"}) {
      writeFile(outside + "-" + name, std::string("root's own ") + name + "\n", 0644);
      symlink((outside + "-" + name).c_str(), (machine.Folder + "/" + name).c_str());
      // lchown changes the link itself. chown would follow it and give root's file to nobody, and
      // the checks below would then fail through the test's own doing.
      lchown((machine.Folder + "/" + name).c_str(), nobody->pw_uid, nobody->pw_gid);
    }
    chown(machine.Folder.c_str(), nobody->pw_uid, nobody->pw_gid);
    // The result is not looked at: setup may succeed or refuse here, as long as the files behind
    // the links stay the same.
    machine.run({"-code", "C0DE"});
    for (const char* name : {"bridge.json", "bridge.json.bak"}) {
      // Content, owner and mode are checked one by one, because a write, a chown and a chmod
      // through a link would each leave a different trace.
      EXPECT_EQ(readFile(outside + "-" + name), std::string("root's own ") + name + "\n");
      EXPECT_EQ(ownerOf(outside + "-" + name).UID, 0u);
      EXPECT_EQ(ownerOf(outside + "-" + name).Mode, 0644u);
    }
  }
  {
    // The folder itself a link (to a folder of root's): refused before any claim.
    SetupMachine machine;
    const std::string elsewhere = machine.Dir.Path + "/elsewhere";
    mkdir(elsewhere.c_str(), 0755);
    symlink(elsewhere.c_str(), machine.Folder.c_str());
    const SetupRun got = machine.run({"-code", "C0DE"});
    EXPECT_EQ(got.Status, 1);
    EXPECT_EQ(got.Err, machine.Folder + " is not a folder\n");
    EXPECT_EQ(machine.claims(), 0u);
    EXPECT_EQ(ownerOf(elsewhere).UID, 0u);
    // The user ID -1 says that no such file exists: nothing was written through the linked folder.
    EXPECT_EQ(ownerOf(elsewhere + "/bridge.json").UID, static_cast<uid_t>(-1));
  }
  {
    // A FIFO in the folder's place: refused at once, before any claim (opening it as a folder
    // must not wait for a writer).
    SetupMachine machine;
    ASSERT_EQ(mkfifo(machine.Folder.c_str(), 0600), 0);
    const SetupRun got = machine.run({"-code", "C0DE"});
    EXPECT_EQ(got.Status, 1);
    EXPECT_EQ(got.Err, machine.Folder + " is not a folder\n");
    EXPECT_EQ(machine.claims(), 0u);
  }
  // A folder of another account's is not taken over: setup says whose it is and how to move it
  // out of the way.
  const passwd* daemon = getpwnam("daemon");
  // The list copies the daemon's user ID before the loop, so a later account lookup that reuses
  // getpwnam's static record cannot change it. Without a daemon account the second round repeats
  // 12345.
  for (const uid_t owner : {uid_t{12345}, daemon != nullptr ? daemon->pw_uid : uid_t{12345}}) {
    SCOPED_TRACE(owner);
    SetupMachine machine;
    mkdir(machine.Folder.c_str(), 0700);
    chown(machine.Folder.c_str(), owner, owner);
    const SetupRun got = machine.run({"-code", "C0DE"});
    EXPECT_EQ(got.Status, 1);
    // The account's name is added only where there is one: the test takes 12345 to be unnamed and
    // expects "(uid 12345)", while daemon's number is followed by ", daemon".
    const std::string whose = std::to_string(owner) + (owner == 12345 ? "" : ", daemon");
    EXPECT_EQ(got.Err, machine.Folder + " belongs to another account (uid " + whose +
                           "), not to nobody: move it away with sudo mv " + machine.Folder + " " +
                           machine.Folder + ".old and run sudo quorvel-printers setup again\n");
    EXPECT_EQ(ownerOf(machine.Folder).UID, owner);
    EXPECT_EQ(machine.claims(), 0u);
  }
}

}  // namespace
