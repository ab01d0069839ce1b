// Lexical paths, whole-file reading and directory creation.
#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/temp_dir.h"

// Holds the path helpers to fixed texts and runs the file helpers against real files. The tests
// that touch the disk each make their own TempDir and set the scene with plain system calls, so
// the helper under test is not also what prepared it. Helpers report failure through a Result,
// asked with ok(), or a MaybeError, which is true when there is an error; ASSERT_FALSE around a
// call therefore means success. Failures are compared as whole messages, so operation, path and
// system reason are all fixed here.
TEST(CleanPath, FollowsTheLexicalRules) {
  struct Case {
    const char* In;
    const char* Want;
  };
  // A ".." takes away the name before it, vanishes at the root, and stays when a relative path has
  // nothing left to take away: a/b/../../../c uses up b and a, keeps one "..", and gives ../c.
  // Only a whole segment of one or two dots counts, so ..a and .b. are ordinary names.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./.quorvel/bridge.json", ".quorvel/bridge.json"},
      {"a//b///c", "a/b/c"},
      {"/a/./b/../c/", "/a/c"},
      {"/home/ann/", "/home/ann"},
      {"/../a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"../a", "../a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/b/../../../c", "../c"},
      {"..a/.b./...", "..a/.b./..."},
      {"/home/ann/.config/quorvel/bridge.log", "/home/ann/.config/quorvel/bridge.log"},
      {"a", "a"},
      {"a/b", "a/b"},
      {"/a", "/a"},
      {"a/./b", "a/b"},
      {"/a/b/..", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(cleanPath(c.In), c.Want);
  }
  // The joined path is cleaned too: no doubled slash after /x/, and a leading "." disappears.
  EXPECT_EQ(joinPath("/x/", "quorvel"), "/x/quorvel");
  EXPECT_EQ(joinPath(".", "bridge.log"), "bridge.log");
}

TEST(ParentPath, IsEverythingBeforeTheLastSlash) {
  EXPECT_EQ(parentPath("/a/b/bridge.json"), "/a/b");
  EXPECT_EQ(parentPath(".quorvel/bridge.json"), ".quorvel");
  // Without a slash the parent is the current directory. Right under the root the slash itself is
  // kept, since cutting before it would leave an empty path.
  EXPECT_EQ(parentPath("bridge.json"), ".");
  EXPECT_EQ(parentPath("/bridge.json"), "/");
}

TEST(ReadWholeFile, ReadsEveryByteOrNamesTheFailure) {
  TempDir dir;
  const std::string path = dir / "data";
  // Built by appending: g++ 12 at -O1 on arm64 takes the + of two temporaries for a copy out of
  // bounds (-Warray-bounds) that never happens.
  std::string content(100000, 'x');
  // The length is spelled out because the text begins with a NUL and would append nothing as a C
  // string. The file then has 100004 bytes, so a reader that stops at a NUL or after a short
  // buffer is caught.
  content.append("\0end", 4);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(writeAll(fd, content, path));
  ::close(fd);
  Result<std::string> got = readWholeFile(path);
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value(), content);

  Result<std::string> missing = readWholeFile(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(errorText(missing.error()), "open " + (dir / "absent") + ": No such file or directory");

  // A directory can be opened for reading; it is the first read that fails, so the message starts
  // with "read" and not "open".
  Result<std::string> directory = readWholeFile(dir.Path);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(errorText(directory.error()), "read " + dir.Path + ": Is a directory");
}

TEST(ReadRegularFile, ReadsARegularFileAndRefusesAnythingElseAtOnce) {
  TempDir dir;
  const std::string file = dir / "file";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(writeAll(fd, "content", file));
  ::close(fd);
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait forever and
  // hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
  // The link's target does not exist, yet the expected error speaks of a link and not of a missing
  // file: the link must not be followed.
  ASSERT_EQ(::symlink((dir / "absent").c_str(), (dir / "dangling").c_str()), 0);
  struct Case {
    const char* Name;
    std::string Want;  // the content, or the error
  };
  const Case cases[] = {
      {"file", "content"},
      {"fifo", (dir / "fifo") + " is a FIFO, not a regular file"},
      {"folder", (dir / "folder") + " is a directory, not a regular file"},
      {"link", (dir / "link") + " is a symbolic link, not a regular file"},
      {"dangling", (dir / "dangling") + " is a symbolic link, not a regular file"},
      {"absent", "open " + (dir / "absent") + ": No such file or directory"},
      {"/dev/null", "/dev/null is a device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = c.Name[0] == '/' ? std::string(c.Name) : dir / c.Name;
    Result<std::string> got = readRegularFile(path);
    EXPECT_EQ(got.ok() ? got.value() : errorText(got.error()), c.Want);
  }
}

TEST(MakeDirectories, CreatesParentsAndLeavesExistingOnesAlone) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
  // The umask can take bits from the mode given to mkdir, but not from chmod, so the 0755 checked
  // below holds in any environment.
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
  {
    ScopedUmask mask(0777);  // would leave nothing at all without the explicit mode
    EXPECT_FALSE(makeDirectories(dir / "open/a/b", 0700, DirectoryMode::Exact));
  }
  // The existing parent keeps 0755 although 0700 was asked for; only the two new levels get the
  // requested mode.
  EXPECT_EQ(permissionsOf(dir / "open"), 0755);
  EXPECT_EQ(permissionsOf(dir / "open/a"), 0700);
  EXPECT_EQ(permissionsOf(dir / "open/a/b"), 0700);
  EXPECT_FALSE(makeDirectories(dir / "open/a/b", 0700, DirectoryMode::Exact));  // already there
  {
    ScopedUmask mask(0027);
    EXPECT_FALSE(makeDirectories(dir / "masked/c", 0777, DirectoryMode::Masked));
  }
  // Masked lets the umask act: 0777 without the bits of 0027 is 0750.
  EXPECT_EQ(permissionsOf(dir / "masked/c"), 0750);

  const int fd = ::open((dir / "file").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The error names the component that is in the way, not the longer path that was asked for.
  MaybeError blocked = makeDirectories(dir / "file/sub", 0700, DirectoryMode::Exact);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(errorText(*blocked), "mkdir " + (dir / "file") + ": Not a directory");
}
