// The activity log: line format, files and permissions, silent failures, console lines.
#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/files.h"
#include "fakes/bounded_call.h"
#include "fakes/captured_output.h"
#include "fakes/small_file_system.h"
#include "fakes/temp_dir.h"

namespace {

// Checks what the log writes for a given message: the exact line, where the log file lies, which
// permissions it gets and what reaches the console. Most tests point XDG_CONFIG_HOME at a
// temporary directory, capture stdout and stderr, report a message and then read the log back.
// Timestamps come from the real clock, so a test notes the time before and after its reports and
// accepts a line stamped with a second in that span. The last test needs a file system small
// enough to fill up, and gets its result as a numbered exit status.
std::tm makeTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm when{};
  // std::tm counts years from 1900 and months from 0, so January 2025 is stored as year 125, month
  // 0.
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return when;
}

// Whether `line` is the log line of `message` written at some second within [from, to].
bool isLineWrittenBetween(const std::string& line, std::string_view message, std::time_t from,
                          std::time_t to) {
  // Both ends are included, because the report may fall in the same second as either clock
  // reading. If the clock ticks from 07 to 08 between them, lines stamped 07 and 08 are both
  // accepted.
  for (std::time_t t = from; t <= to; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    // The whole line is compared, including its final newline, so a cut or doubled line does not
    // match.
    if (line == logLine(local, message)) return true;
  }
  return false;
}

// A failed read comes back as the error text in angle brackets, so the comparison that uses it
// fails with the cause in its message.
std::string fileContent(const std::string& path) {
  Result<std::string> got = readWholeFile(path);
  return got.ok() ? got.value() : "<" + errorText(got.error()) + ">";
}

}  // namespace

TEST(LogLine, TimestampFormat) {
  struct Case {
    const char* Name;
    std::tm When;
    const char* Message;
    const char* Want;
  };
  // The field widths are minimums and a minus sign counts towards them: year 999 gives "0999", -5
  // gives "-005" and 12345 keeps its five digits. Fields out of range are printed as they stand,
  // not carried over into the next field: month 0 and day -1 give "00--1". logLine itself leaves
  // line breaks alone; the tests below show them escaped once a message goes through a report.
  const Case cases[] = {
      {"morning", makeTime(2025, 1, 31, 9, 5, 7), "Bench 2: printing",
       "2025-01-31 09:05:07 Bench 2: printing\n"},
      {"midnight", makeTime(2024, 2, 29, 0, 0, 0), "x", "2024-02-29 00:00:00 x\n"},
      {"last second of the year", makeTime(1999, 12, 31, 23, 59, 59), "y",
       "1999-12-31 23:59:59 y\n"},
      {"small year", makeTime(999, 3, 4, 5, 6, 7), "z", "0999-03-04 05:06:07 z\n"},
      {"leap second", makeTime(2016, 12, 31, 23, 59, 60), "", "2016-12-31 23:59:60 \n"},
      {"empty message", makeTime(2025, 6, 1, 12, 0, 0), "", "2025-06-01 12:00:00 \n"},
      {"line break kept", makeTime(2025, 6, 1, 12, 0, 0), "a\nb\\n \"c\"",
       "2025-06-01 12:00:00 a\nb\\n \"c\"\n"},
      {"five-digit year", makeTime(12345, 1, 2, 3, 4, 5), "x", "12345-01-02 03:04:05 x\n"},
      {"year before 1", makeTime(-5, 1, 2, 3, 4, 5), "x", "-005-01-02 03:04:05 x\n"},
      {"fields out of range", makeTime(2025, 0, -1, 100, -10, 7), "x", "2025-00--1 100:-10:07 x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(logLine(c.When, c.Message), c.Want);
  }
}

// The trailing slash of the first value is not doubled, and a relative value is used as given.
// With XDG_CONFIG_HOME unset, the path is built from HOME and ".config".
TEST(LogPath, LiesBesideThePairingFile) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/cfg/");
  EXPECT_EQ(logPath(), "/srv/cfg/quorvel/bridge.log");
  ::setenv("XDG_CONFIG_HOME", "rel", 1);
  EXPECT_EQ(logPath(), "rel/quorvel/bridge.log");
  ::unsetenv("XDG_CONFIG_HOME");
  ScopedEnv home("HOME", "/home/ann");
  EXPECT_EQ(logPath(), "/home/ann/.config/quorvel/bridge.log");
}

TEST(Report, FirstLineCreatesDirectoryAndFile) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir / "cfg");
  // With this umask, a directory asked for as 0777 would end up 0755 and a file asked for as 0666
  // would end up 0644. The 0700 and 0600 expected below therefore have to be requested by the
  // logging code itself.
  ScopedUmask mask(0022);
  CapturedOutput out(STDOUT_FILENO);
  CapturedOutput err(STDERR_FILENO);
  const std::time_t before = std::time(nullptr);
  reportStatus("Bench 2: printing");
  const std::time_t after = std::time(nullptr);
  // Already in the pipe when the call returns: nothing waits in a buffer.
  const std::string printed = out.take();
  out.restore();
  err.restore();

  // The console gets the bare message; the timestamp is in the log only.
  EXPECT_EQ(printed, "Bench 2: printing\n");
  EXPECT_EQ(err.Text, "");
  EXPECT_EQ(permissionsOf(dir / "cfg"), 0700);
  EXPECT_EQ(permissionsOf(dir / "cfg/quorvel"), 0700);
  EXPECT_EQ(permissionsOf(dir / "cfg/quorvel/bridge.log"), 0600);
  const std::string logged = fileContent(dir / "cfg/quorvel/bridge.log");
  EXPECT_TRUE(isLineWrittenBetween(logged, "Bench 2: printing", before, after)) << logged;
}

// The directory and the log exist beforehand with wider permissions than a first report would give
// them, so this also shows that reporting leaves existing modes alone.
TEST(Report, AppendsEveryLineAndWritesTheConsole) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.Path);
  ASSERT_EQ(::mkdir((dir / "quorvel").c_str(), 0755), 0);
  const std::string path = dir / "quorvel/bridge.log";
  {
    // This capture has a scope of its own, so the earlier run's console line is not part of the
    // text compared further down.
    CapturedOutput out(STDOUT_FILENO);
    reportStatus("earlier run");
  }
  // chmod ignores the umask, so the mode is exactly 0640, which differs from the 0600 of a newly
  // created log.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const std::string earlier = fileContent(path);

  CapturedOutput out(STDOUT_FILENO);
  CapturedOutput err(STDERR_FILENO);
  const std::time_t before = std::time(nullptr);
  reportError("printer \"Bench 2\": HTTP 503");
  // Taken before the next report, which shows that the error was already out when reportError
  // returned. The later check on err.Text shows that the two status reports added nothing to
  // stderr.
  const std::string afterError = err.take();
  reportStatus("");
  reportStatus("two\nlines");
  const std::time_t after = std::time(nullptr);
  out.restore();
  err.restore();

  EXPECT_EQ(afterError, "printer \"Bench 2\": HTTP 503\n");
  EXPECT_EQ(err.Text, "printer \"Bench 2\": HTTP 503\n");
  EXPECT_EQ(out.Text, "\ntwo\\nlines\n");  // a line break in a message stays in its line
  EXPECT_EQ(permissionsOf(dir / "quorvel"), 0755);
  EXPECT_EQ(permissionsOf(path), 0640);

  const std::string logged = fileContent(path);
  // rfind with position 0 can match only at the start, so this is a prefix test. It has to hold
  // before the earlier text is cut off by its length.
  ASSERT_EQ(logged.rfind(earlier, 0), 0u) << logged;  // the earlier run's line stays first
  std::string rest = logged.substr(earlier.size());
  // These are the messages as logged, in the order of the calls: the line break of the last one
  // has become a backslash and an "n". For the empty message the length below is 21.
  const char* const messages[] = {"printer \"Bench 2\": HTTP 503", "", "two\\nlines"};
  for (const char* message : messages) {
    SCOPED_TRACE(message);
    // Each log line is 20 bytes of timestamp and space, the message, and "\n".
    const std::size_t length = 20 + std::string_view(message).size() + 1;
    ASSERT_GE(rest.size(), length);
    EXPECT_TRUE(isLineWrittenBetween(rest.substr(0, length), message, before, after))
        << rest.substr(0, length);
    rest.erase(0, length);
  }
  // Nothing may be left once the three expected lines are removed, so an extra or doubled line
  // fails here.
  EXPECT_EQ(rest, "");
}

// Each line goes where the environment points when it is written, and to a file opened for it:
// a log that logrotate moved aside gets no more lines, a new one takes them.
TEST(Report, EachLineGoesToTheLogThatTheEnvironmentNamesNow) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir / "a");
  ScopedEnv home("HOME", dir / "home");
  const auto line = [](const char* message) {
    CapturedOutput out(STDOUT_FILENO);
    reportStatus(message);
  };
  const auto messages = [](const std::string& path) {
    std::vector<std::string> found;
    std::string text = fileContent(path);
    for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
      found.push_back(text.substr(20, end - 20));  // after the timestamp and its space
    }
    return found;
  };
  line("one");
  ::setenv("XDG_CONFIG_HOME", (dir / "b").c_str(), 1);
  line("two");
  ::unsetenv("XDG_CONFIG_HOME");
  line("three");
  ::setenv("HOME", (dir / "other").c_str(), 1);
  line("four");
  ::setenv("XDG_CONFIG_HOME", (dir / "a").c_str(), 1);
  line("five");
  ASSERT_EQ(
      ::rename((dir / "a/quorvel/bridge.log").c_str(), (dir / "a/quorvel/bridge.log.1").c_str()),
      0);
  line("six");

  using Lines = std::vector<std::string>;
  EXPECT_EQ(messages(dir / "a/quorvel/bridge.log.1"), (Lines{"one", "five"}));
  EXPECT_EQ(messages(dir / "a/quorvel/bridge.log"), (Lines{"six"}));
  EXPECT_EQ(messages(dir / "b/quorvel/bridge.log"), (Lines{"two"}));
  EXPECT_EQ(messages(dir / "home/.config/quorvel/bridge.log"), (Lines{"three"}));
  EXPECT_EQ(messages(dir / "other/.config/quorvel/bridge.log"), (Lines{"four"}));
}

// Names come from the website, states, messages and file names from printers on the shop
// network: whatever they hold, each report is one line of printable text in the console and in
// the log, and every other character stays as it came.
TEST(Report, ControlCharactersInALineAreEscaped) {
  struct Case {
    const char* Name;
    std::string Message;
    std::string Want;
  };
  const Case cases[] = {
      {"a title, a colour", "Bench\x1b]0;TITLE\x07\x1b[31mRED: printing",
       "Bench\\x1b]0;TITLE\\a\\x1b[31mRED: printing"},
      {"a cleared screen", "Bench 2: \x1b[2Jprinting", "Bench 2: \\x1b[2Jprinting"},
      {"CR and LF in a name", "Front\r\nBack: standby", "Front\\r\\nBack: standby"},
      {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\tb\\x00c\\x7f"},
      {"C1 controls: CSI and NEL", "Bench \u009b2J\u0085: paused",
       "Bench \\u009b2J\\u0085: paused"},
      {"a lone 8-bit CSI byte",
       "Bench \x9b"
       "2J: paused",
       "Bench \\x9b2J: paused"},
      {"cut, overlong and surrogate sequences", "\xe2\x80 \xc0\x9b \xed\xa0\x80",
       "\\xe2\\x80 \\xc0\\x9b \\xed\\xa0\\x80"},
      {"letters, dashes and symbols kept", "Drucker Größe — 日本 ✓ (ü): 22 °C",
       "Drucker Größe — 日本 ✓ (ü): 22 °C"},
      {"backslashes and quotes kept", R"(C:\prints\x1b "cube")", R"(C:\prints\x1b "cube")"},
      {"no-break space and ÿ, just past the C1 controls", "\u00a0\u00ff", "\u00a0\u00ff"},
      // Format characters reorder or hide what a terminal shows: "Bench" and a name that only
      // reads as it.
      {"bidirectional overrides, isolates and marks",
       "Bench \u202eedoc\u202c \u2066x\u2069 \u200e\u200f\u061c",
       "Bench \\u202eedoc\\u202c \\u2066x\\u2069 \\u200e\\u200f\\u061c"},
      {"zero width, byte-order mark and a tag", "a\u200bb\ufeffc\U000E0041",
       "a\\u200bb\\ufeffc\\U000e0041"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.Path);
    CapturedOutput out(STDOUT_FILENO);
    CapturedOutput err(STDERR_FILENO);
    const std::time_t before = std::time(nullptr);
    reportStatus(c.Message);
    reportError(c.Message);
    const std::time_t after = std::time(nullptr);
    out.restore();
    err.restore();

    EXPECT_EQ(out.Text, c.Want + "\n");
    EXPECT_EQ(err.Text, c.Want + "\n");
    const std::string logged = fileContent(dir / "quorvel/bridge.log");
    // The size counts bytes, not characters, so a letter such as "ö" adds two.
    const std::size_t length = 20 + c.Want.size() + 1;
    // Both reports log the same text, so the file must hold two lines of equal length. The split
    // at `length` below relies on that.
    ASSERT_EQ(logged.size(), 2 * length) << logged;
    EXPECT_TRUE(isLineWrittenBetween(logged.substr(0, length), c.Want, before, after)) << logged;
    EXPECT_TRUE(isLineWrittenBetween(logged.substr(length), c.Want, before, after)) << logged;
  }
}

// Reporting has to go on when no log can be written: both streams still get their line, no
// complaint about the log appears on either, and nothing is created on disk.
TEST(Report, LogThatCannotBeOpenedStillWritesTheConsole) {
  struct Case {
    const char* Name;
    bool LogIsDirectory;  // otherwise a file stands where the log's directory must go
  };
  const Case cases[] = {{"directory named bridge.log", true},
                        {"file in place of the directory", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.Path);
    if (c.LogIsDirectory) {
      ASSERT_EQ(::mkdir((dir / "quorvel").c_str(), 0700), 0);
      ASSERT_EQ(::mkdir((dir / "quorvel/bridge.log").c_str(), 0700), 0);
    } else {
      const int fd = ::open((dir / "quorvel").c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    // Each directory level holds at most one entry, so the listing has only one possible order and
    // the two vectors can be compared directly.
    std::vector<std::string> before;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path)) {
      before.push_back(entry.path().string());
    }

    CapturedOutput out(STDOUT_FILENO);
    CapturedOutput err(STDERR_FILENO);
    reportError("Bench 2: offline");
    reportStatus("Bench 3: idle");
    out.restore();
    err.restore();

    EXPECT_EQ(err.Text, "Bench 2: offline\n");
    EXPECT_EQ(out.Text, "Bench 3: idle\n");
    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path)) {
      after.push_back(entry.path().string());
    }
    EXPECT_EQ(after, before);
  }
}

// Only a regular file at the log's name is written, and nothing standing there can hold the
// bridge: a FIFO without a reader would hold open() for good and one with a reader would get the
// lines, also behind a link; a link to a regular file leads the lines there.
TEST(WriteLog, OnlyARegularFileIsWrittenAndNothingAtTheNameBlocks) {
  struct Case {
    const char* Name;
    bool Fifo;    // a FIFO, else a regular file
    bool Reader;  // someone holds the FIFO open for reading
    bool Linked;  // it stands elsewhere, and a link at the log's name leads there
  };
  const Case cases[] = {{"FIFO without a reader", true, false, false},
                        {"FIFO with a reader", true, true, false},
                        {"link to a FIFO without a reader", true, false, true},
                        {"link to a regular file", false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.Path);
    ASSERT_EQ(::mkdir((dir / "quorvel").c_str(), 0700), 0);
    const std::string log = dir / "quorvel/bridge.log";
    const std::string elsewhere = dir / "elsewhere";
    const std::string& target = c.Linked ? elsewhere : log;
    int reader = -1;
    if (c.Fifo) {
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      if (c.Reader) reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } else {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    if (c.Linked) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), log.c_str()), 0);
    }
    EXPECT_EQ(exitStatusWithin(std::chrono::seconds(10),
                               [] {
                                 writeLog("Bench 2: printing");
                                 writeLog("Bench 2: printing");
                                 return 0;
                               }),
              0)
        << "the log blocked the bridge";
    if (reader >= 0) {
      char byte = 0;
      EXPECT_EQ(::read(reader, &byte, 1), 0) << "a line went into the FIFO";
      ::close(reader);
    }
    if (!c.Fifo) {
      const std::string written = fileContent(elsewhere);
      EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
      EXPECT_NE(written.find(" Bench 2: printing\n"), std::string::npos) << written;
    }
  }
}

namespace {

// Exit status: 0 when the line after a cut one starts on a line of its own, otherwise the number
// of the check that failed.
int logOnAFullDisk(const std::string& dir) {
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  // Written while there is still room, so the log and its directory exist before the disk fills
  // up.
  writeLog("first");
  fillUp(dir);
  // Longer than what is left of the log's last page: it goes out in part, then the disk is full.
  writeLog("cut " + std::string(6000, 'c'));
  const std::string cut = fileContent(logPath());
  // The first line takes 20 + 5 + 1 = 26 bytes, so more than 30 means that part of the second one
  // arrived. A newline at the end would mean that it was not cut, and the rest of the check would
  // prove nothing.
  if (cut.size() <= 30 || cut.back() == '\n') return 1;
  // Removing the filler frees the space that the next two lines need.
  if (::unlink((dir + "/filler").c_str()) != 0) return 2;
  writeLog("after");
  writeLog("again");
  const std::string text = fileContent(logPath());
  if (text.compare(0, cut.size(), cut) != 0) return 3;  // the cut line stays as it is
  const std::string rest = text.substr(cut.size());
  // The sum is one newline that closes the cut line, then two lines of a 20-byte timestamp part
  // and a 6-byte message with its newline, 53 bytes in all. An additional newline before "again"
  // would make it 54, so only the line right after the cut one may add a break.
  if (rest.size() != 1 + 20 + 6 + 20 + 6 || rest[0] != '\n') return 4;
  if (rest.substr(1 + 20, 6) != "after\n" || rest.substr(1 + 20 + 6 + 20) != "again\n") return 5;
  return 0;
}

}  // namespace

TEST(WriteLog, LineAfterOneCutByAFullDiskStartsOnALineOfItsOwn) {
  TempDir dir;
  const int status = inSmallFileSystem(dir.Path, "64k", logOnAFullDisk);
  // -1 stands for a small file system that could not be set up, which skips the test. Any other
  // nonzero status is the number of the failed check.
  if (status == -1) GTEST_SKIP() << "no mount namespace for a small file system here";
  EXPECT_EQ(status, 0) << "check " << status << " failed";
}
