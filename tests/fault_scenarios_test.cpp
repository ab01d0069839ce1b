// The built bridge among what can stand around it: a state socket that never reads, FIFOs where
// its files go, a read-only folder, a disk that is full before or after the claim. Whatever it
// meets, it never hangs and spends no pairing code it cannot keep. Websites are fakes on
// loopback; every wait is bounded and every process killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/files.h"
#include "fakes/child_process.h"
#include "fakes/fake_website.h"
#include "fakes/notify_socket.h"
#include "fakes/temp_dir.h"
#include "pairing/pairing_file.h"
#include "service/service_manager.h"
#include "service/service_status.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

ChildOptions bridgeOptions(std::vector<std::string> args, const std::string& configHome) {
  ChildOptions options;
  options.Args = std::move(args);
  options.Env = {
      {"XDG_CONFIG_HOME", configHome}, {"HOME", configHome}, {"NOTIFY_SOCKET", std::nullopt}};
  return options;
}

// Whether `done` comes true within `limit`, looking every 20 ms.
bool becomesTrue(const std::function<bool()>& done, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000; ++i) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

std::size_t pollsSeen(const FakeWebsite& website) {
  std::size_t polls = 0;
  for (const WebsiteRequest& request : website.requests()) polls += request.Method == "GET";
  return polls;
}

}  // namespace

// A manager that stopped reading (or a NOTIFY_SOCKET left behind by something else) lets the
// queue fill; the bridge polls on, and the state of the moment arrives once it reads again.
TEST(FaultScenarios, AStateSocketThatNeverReadsDoesNotStopTheBridge) {
  FakeWebsite website;
  ASSERT_TRUE(website.start());
  TempDir dir;
  ASSERT_FALSE(saveConfigAt(dir / "quorvel/bridge.json",
                            {website.origin(), "dev-1", "s3cret", "Shop"}, SaveFault::None));
  const std::string path = dir / "notify";
  const NotifySocket manager(path, false);
  const int queued = manager.fill();
  ASSERT_GT(queued, 0);

  ChildOptions options = bridgeOptions({"run"}, dir.Path);
  options.Env["NOTIFY_SOCKET"] = path;
  ChildProcess bridge;
  ASSERT_TRUE(bridge.start(options)) << bridge.StartError;
  EXPECT_TRUE(becomesTrue([&] { return pollsSeen(website) >= 20; }, seconds(30)))
      << "polls: " << pollsSeen(website);
  for (int i = 0; i < queued; ++i) ASSERT_EQ(manager.next(seconds(1)), "X");
  std::string reporting;
  writeReportingStatus(reporting, PollTally{});  // the website lists no printers
  EXPECT_EQ(manager.next(seconds(20)), serviceStatusMessage(reporting));
  bridge.kill();
  EXPECT_EQ(bridge.Signal, SIGKILL);  // it was still running, not ended by the full queue
}

namespace {

const char kNotPaired[] =
    "This computer is not paired yet.\n"
    "Run the downloaded program and enter a pairing code from Printers.\n";

void writeText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

}  // namespace

// A FIFO at the pairing file's name (or at the backup's, behind a damaged pairing file) is a
// pairing file that does not load: not paired, at once.
TEST(FaultScenarios, AFifoAtThePairingFilesNamesIsNoPairing) {
  for (const bool atBackup : {false, true}) {
    SCOPED_TRACE(atBackup ? "bridge.json.bak, behind a damaged bridge.json" : "bridge.json");
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "quorvel").c_str(), 0700), 0);
    const std::string path = dir / "quorvel/bridge.json";
    if (atBackup) writeText(path, "{\"origin\":");
    ASSERT_EQ(::mkfifo((atBackup ? path + ".bak" : path).c_str(), 0600), 0);
    const ChildRun run = runChild(bridgeOptions({"run"}, dir.Path), seconds(20));
    ASSERT_TRUE(run.Started) << run.StartError;
    EXPECT_FALSE(run.TimedOut) << "the bridge hung on the FIFO";
    EXPECT_EQ(run.Stderr, kNotPaired);
    EXPECT_EQ(run.ExitCode, 1);
  }
}

// A FIFO at the log's name takes no line and holds nothing up: the bridge reports on.
TEST(FaultScenarios, AFifoAtTheLogsNameDoesNotStopTheBridge) {
  FakeWebsite website;
  ASSERT_TRUE(website.start());
  TempDir dir;
  ASSERT_FALSE(saveConfigAt(dir / "quorvel/bridge.json",
                            {website.origin(), "dev-1", "s3cret", "Shop"}, SaveFault::None));
  ASSERT_EQ(::mkfifo((dir / "quorvel/bridge.log").c_str(), 0600), 0);
  ChildProcess bridge;
  ASSERT_TRUE(bridge.start(bridgeOptions({"run"}, dir.Path))) << bridge.StartError;
  EXPECT_TRUE(bridge.waitForStdout("Printer bridge connected to " + website.origin() + " (Shop)\n",
                                   seconds(20)))
      << bridge.Stdout << bridge.Stderr;
  EXPECT_TRUE(becomesTrue([&] { return pollsSeen(website) >= 3; }, seconds(20)));
  bridge.kill();
}

namespace {

const char kOldPairing[] =
    "{\n  \"origin\": \"https://quorvel.com\",\n  \"deviceId\": \"old\",\n  "
    "\"deviceSecret\": \"old-secret\"\n}";

// How the pair command's folder stands when it runs: on a small tmpfs of its own (in a mount
// namespace of the child's, gone with it), holding an earlier pairing.
enum class Disk { FullBeforeTheClaim, ReadOnly, FillsDuringTheClaim };

// `quorvel-bridge pair` on that folder: through unshare and a shell that mounts the tmpfs at
// `dir`, puts the earlier pairing in, fills the disk or makes it read-only, then runs the
// bridge and, when it has ended, lists the folder on standard output. For FillsDuringTheClaim
// the shell becomes the bridge (same pid, so the test reaches the folder through /proc) and
// lists nothing.
ChildOptions pairOnASmallDisk(const std::string& dir, Disk disk, const std::string& origin) {
  ChildOptions options = bridgeOptions({}, dir);
  options.Program = "/usr/bin/unshare";
  options.BuiltHere = false;
  options.Env["OLD_PAIRING"] = kOldPairing;
  const char* script = R"(dir=$1 mode=$2; shift 2
mount -t tmpfs -o size=64k,mode=0755 tmpfs "$dir" || exit 97
mkdir -m 700 "$dir/quorvel" && printf '%s' "$OLD_PAIRING" >"$dir/quorvel/bridge.json" || exit 97
case $mode in
  full) head -c 1000000 /dev/zero >"$dir/filler" 2>/dev/null ;;
  readonly) mount -o remount,ro "$dir" || exit 97 ;;
  during) exec "$@" ;;
esac
"$@"
status=$?
ls -A "$dir/quorvel"
cat "$dir/quorvel/bridge.json"
exit $status)";
  const char* mode = disk == Disk::FullBeforeTheClaim ? "full"
                     : disk == Disk::ReadOnly         ? "readonly"
                                                      : "during";
  options.Args = {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", dir, mode};
  for (const std::string& word : builtProgramCommand(QUORVEL_BRIDGE_EXE)) {
    options.Args.push_back(word);
  }
  for (const std::string arg : {"pair", "-url", origin.c_str(), "-code", "C0DE", "-name", "pc"}) {
    options.Args.push_back(arg);
  }
  return options;
}

// Root with unshare, where "/" is a mount point whose mounts a namespace can make private (in a
// chroot it is none, and unshare cannot).
bool canMountHere() {
  return ::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0 &&
         std::system("/usr/bin/unshare --mount --propagation private /bin/true 2>/dev/null") == 0;
}

}  // namespace

// A full disk or a read-only folder is found before the claim: no code is spent, the reason
// comes in one line, and the folder keeps the earlier pairing and nothing else.
TEST(FaultScenarios, PairingOnAFullDiskOrAReadOnlyFolderSpendsNoCode) {
  if (!canMountHere())
    GTEST_SKIP() << "mounting a small file system needs root, unshare and a \"/\" whose mounts can "
                    "be made private (not a chroot)";
  struct Case {
    const char* Name;
    Disk How;
    const char* Operation;
    const char* Reason;
  };
  const Case cases[] = {
      {"full disk", Disk::FullBeforeTheClaim, "fallocate ", ": No space left on device\n"},
      {"read-only", Disk::ReadOnly, "open ", ": Read-only file system\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeWebsite website;
    ASSERT_TRUE(website.start());
    TempDir dir;
    const ChildRun run = runChild(pairOnASmallDisk(dir.Path, c.How, website.origin()), seconds(30));
    ASSERT_TRUE(run.Started) << run.StartError;
    if (run.ExitCode == 97) GTEST_SKIP() << "no tmpfs could be mounted here: " << run.Stderr;
    EXPECT_FALSE(run.TimedOut);
    EXPECT_EQ(run.ExitCode, 1);
    const std::string start = c.Operation + dir.Path + "/quorvel/bridge-";
    EXPECT_EQ(run.Stderr.rfind(start, 0), 0u) << run.Stderr;
    EXPECT_GT(run.Stderr.size(), start.size() + std::strlen(c.Reason));
    EXPECT_EQ(run.Stderr.substr(run.Stderr.size() - std::strlen(c.Reason)), c.Reason);
    EXPECT_EQ(run.Stderr.find('\n'), run.Stderr.size() - 1) << "one line: " << run.Stderr;
    EXPECT_EQ(run.Stdout, "bridge.json\n" + std::string(kOldPairing));
    EXPECT_TRUE(website.requests().empty());
  }
}

// The disk fills up while the claim is on its way: the room for the pairing was taken before,
// so the spent code is kept, and the earlier pairing goes to the backup.
TEST(FaultScenarios, PairingWhileTheDiskFillsUpKeepsThePairing) {
  if (!canMountHere())
    GTEST_SKIP() << "mounting a small file system needs root, unshare and a \"/\" whose mounts can "
                    "be made private (not a chroot)";
  TempDir dir;
  FakeWebsite website;
  pid_t bridgePid = -1;
  std::size_t filled = 0;
  website.OnClaim = [&](const WebsiteRequest&) {
    // The bridge's tmpfs, seen through its own root: written up to its last byte.
    const std::string filler =
        "/proc/" + std::to_string(bridgePid) + "/root" + dir.Path + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(512, 'f');
    for (int i = 0; fd >= 0 && i < 100000 && ::write(fd, block.data(), block.size()) > 0; ++i) {
      filled += block.size();
    }
    if (fd >= 0) ::close(fd);
    return WebsiteAnswer{200,
                         R"({"deviceId":"dev-new","deviceSecret":"new-secret","quorvelName":"S"})"};
  };
  ASSERT_TRUE(website.start());
  ChildProcess bridge;
  ASSERT_TRUE(bridge.start(pairOnASmallDisk(dir.Path, Disk::FillsDuringTheClaim, website.origin())))
      << bridge.StartError;
  bridgePid = bridge.Pid;
  const bool paired = bridge.waitForStdout("Credentials stored in", seconds(30));
  if (!paired && bridge.ExitCode == 97) GTEST_SKIP() << "no tmpfs could be mounted here";
  EXPECT_TRUE(paired) << bridge.Stdout << bridge.Stderr;
  EXPECT_GT(filled, 0u);
  const std::string folder =
      "/proc/" + std::to_string(bridge.Pid) + "/root" + dir.Path + "/quorvel";
  Result<std::string> stored = readRegularFile(folder + "/bridge.json");
  ASSERT_TRUE(stored.ok()) << errorText(stored.error());
  EXPECT_EQ(stored.value(), encodeConfig({website.origin(), "dev-new", "new-secret", "S"}));
  Result<std::string> backup = readRegularFile(folder + "/bridge.json.bak");
  EXPECT_EQ(backup.ok() ? backup.value() : errorText(backup.error()), kOldPairing);
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The log may have its first line by now; no temporary file is left.
  for (const std::string& name : names) {
    EXPECT_TRUE(name == "bridge.json" || name == "bridge.json.bak" || name == "bridge.log") << name;
  }
  bridge.kill();
}
