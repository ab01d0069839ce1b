// The pairing file: its location, the load fallback matrix, the written form and safe replacement.
#include "pairing/pairing_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "fakes/bounded_call.h"
#include "fakes/folder_snapshot.h"
#include "fakes/small_file_system.h"
#include "fakes/temp_dir.h"

namespace {

// Checks where the pairing record is stored, how it is read with a backup to fall back on, how it
// is written as JSON, and how a save replaces the old copy. The path tests compare strings. The
// load and save tests build a temporary folder, plant files in it, call the load or save functions
// and then compare results, bytes, permission bits and leftover names. Most go through tables
// whose rows set both the pairing file and its ".bak" neighbour, because the outcome depends on
// the pair. Faults come from a SaveFault argument, from odd objects at the file names, or from a
// file system that is really full.
const char kValid[] =
    R"({"origin":"https://site.example","deviceId":"dev-1","deviceSecret":"s3cret","quorvelName":"Ann's Shop"})";
// Has no quorvelName, so a record loaded from it alone has an empty name, while a name already
// decoded from the pairing file survives underneath it.
const char kValidBackup[] =
    R"({"origin":"https://backup.example","deviceId":"dev-b","deviceSecret":"secret-b"})";

// The ASSERT macros return from this helper only, so a failed setup is recorded but the calling
// test carries on.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_FALSE(writeAll(fd, content, path));
  ::close(fd);
  // open() filters its mode through the umask and ignores it for a file that already exists, so
  // the exact mode has to be set here.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A read error comes back as text in angle brackets, so a missing file shows up as a readable
// mismatch in EXPECT_EQ instead of ending the test.
std::string fileContent(const std::string& path) {
  Result<std::string> got = readWholeFile(path);
  return got.ok() ? got.value() : "<" + errorText(got.error()) + ">";
}

// Looks at one folder level, without descending. The error_code overload yields no entries for a
// folder that cannot be opened, so an empty result also fits a missing folder.
std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    const std::string name = entry.path().filename().string();
    // A match at position 0 means "starts with". bridge.json and bridge.json.bak do not count,
    // since a dot and not a hyphen follows "bridge".
    if (name.rfind("bridge-", 0) == 0) found.push_back(name);
  }
  return found;
}

// Takes the expected message from the decoder itself, so the load tables check which text was
// reported as bad without repeating the parser's wording. Text that decodes gives "<decoded>",
// which matches no error.
std::string decodingError(std::string_view text) {
  config record;
  MaybeError failed = decodeConfig(text, record);
  return failed ? errorText(*failed) : "<decoded>";
}

}  // namespace

TEST(ConfigPathFrom, PicksTheDirectoryAndCleansThePath) {
  struct Case {
    const char* Name;
    const char* ConfigDir;
    const char* AccountHome;
    const char* Want;
  };
  // A non-empty configuration directory wins and gets "quorvel" appended; otherwise the account
  // home gets the hidden ".quorvel". The joined path is then normalised as text: "//x/./y/../z"
  // loses the doubled slash, the dot and the "y/.." pair and becomes "/x/z/quorvel/bridge.json".
  // Relative input stays relative.
  const Case cases[] = {
      {"configuration directory", "/home/ann/.config", "/ignored",
       "/home/ann/.config/quorvel/bridge.json"},
      {"trailing slash", "/home/ann/.config/", "", "/home/ann/.config/quorvel/bridge.json"},
      {"repeated slashes and dots", "//x/./y/../z", "", "/x/z/quorvel/bridge.json"},
      {"relative", "cfg/dir", "", "cfg/dir/quorvel/bridge.json"},
      {"dot", ".", "", "quorvel/bridge.json"},
      {"account home", "", "/home/ann", "/home/ann/.quorvel/bridge.json"},
      {"root home", "", "/", "/.quorvel/bridge.json"},
      {"no home at all", "", "", ".quorvel/bridge.json"},
      {"dot home", "", ".", ".quorvel/bridge.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(configPathFrom(c.ConfigDir, c.AccountHome), c.Want);
  }
}

// Changes the variables between calls within one process, so a path cached by the first call would
// fail the next check.
TEST(ConfigPath, ReadsTheEnvironmentOnEveryCall) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/cfg/");
  ScopedEnv home("HOME", "/home/ann");
  EXPECT_EQ(configPath(), "/srv/cfg/quorvel/bridge.json");

  ::setenv("XDG_CONFIG_HOME", "rel/cfg", 1);
  EXPECT_EQ(configPath(), "rel/cfg/quorvel/bridge.json");

  ::setenv("XDG_CONFIG_HOME", "", 1);
  // An empty XDG_CONFIG_HOME counts as unset. HOME then supplies "/.config", and the folder below
  // it is "quorvel" without a dot, unlike the account home case.
  EXPECT_EQ(configPath(), "/home/ann/.config/quorvel/bridge.json");

  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/ann/", 1);
  EXPECT_EQ(configPath(), "/home/ann/.config/quorvel/bridge.json");

  // Neither variable: the account database's entry for this user.
  ::setenv("HOME", "", 1);
  const passwd* entry = ::getpwuid(::getuid());
  // Copied into a string at once, because getpwuid() returns static storage that a later call may
  // overwrite. The null checks matter because building a std::string from a null pointer is
  // undefined.
  const std::string accountHome = entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
  EXPECT_EQ(configPath(), configPathFrom("", accountHome));
  ::unsetenv("HOME");
  EXPECT_EQ(configPath(), configPathFrom("", accountHome));
  // Homes that are empty or "/" are left out, as plain joining would give "//.quorvel/bridge.json"
  // for "/" where the normalised path has one slash.
  if (!accountHome.empty() && accountHome != "/") {
    EXPECT_EQ(configPath(), accountHome + "/.quorvel/bridge.json");
  }
}

TEST(LoadConfig, FallbackMatrix) {
  struct Case {
    const char* Name;
    std::optional<std::string> Pairing;  // std::nullopt: no such file
    // An empty string plants a file of zero length, which is a different case from no file: the
    // first reports "pairing file is empty", the second a failed open.
    std::optional<std::string> Backup;
    config Want{};
    std::string WantError{};  // "{path}" stands for the pairing file's path
  };
  const config primaryRecord{"https://site.example", "dev-1", "s3cret", "Ann's Shop"};
  const config backupRecord{"https://backup.example", "dev-b", "secret-b", ""};
  // What follows the three mark bytes is valid JSON, so the mark alone makes this text fail to
  // decode.
  const std::string bom = "\xEF\xBB\xBF" + std::string(kValid);
  // The length 3 is needed to keep the NUL: built from a plain pointer, the string would end
  // before its first byte and nothing would be appended.
  const std::string nulAfter = std::string(kValid) + std::string("\0{}", 3);
  const std::string notFound = "open {path}: No such file or directory";
  // A pairing file that decodes is used whatever the backup holds; a missing, empty or damaged one
  // gives way to a backup that decodes. If both are damaged, the backup's error is reported.
  // Decoding lays the backup over what the pairing file already gave: with a numeric deviceId, the
  // name "Primary Name" stays while origin, id and secret come from the backup. Missing fields and
  // bad origins are judged after decoding, so "{" with a backup holding just an origin ends as
  // "incomplete pairing file".
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt, {}, notFound},
      {"no pairing file, empty backup", std::nullopt, "", {}, notFound},
      {"no pairing file, valid backup", std::nullopt, kValidBackup, backupRecord, ""},
      {"valid pairing file wins over backup", kValid, kValidBackup, primaryRecord, ""},
      {"empty pairing file, no backup", "", std::nullopt, {}, "pairing file is empty"},
      {"empty pairing file, empty backup", "", "", {}, "pairing file is empty"},
      {"empty pairing file, valid backup", "", kValidBackup, backupRecord, ""},
      {"damaged pairing file, valid backup", "{\"origin\":", kValidBackup, backupRecord, ""},
      {"damaged pairing file, empty backup", "{oops", "", {}, decodingError("")},
      {"damaged pairing file, no backup", "{oops", std::nullopt, {}, decodingError("{oops")},
      {"damaged pairing file, damaged backup", "{oops", "[1,", {}, decodingError("[1,")},
      {"no pairing file, damaged backup", std::nullopt, "nope", {}, decodingError("nope")},
      {"byte order mark, valid backup", bom, kValidBackup, backupRecord, ""},
      {"byte order mark, no backup", bom, std::nullopt, {}, decodingError(bom)},
      {"NUL and more after the object, valid backup", nulAfter, kValidBackup, backupRecord, ""},
      {"NUL after the object, no backup", nulAfter, std::nullopt, {}, decodingError(nulAfter)},
      {"top level array, no backup",
       "[1]",
       std::nullopt,
       {},
       R"(invalid JSON: "pairing file" is an array, not an object)"},
      {"wrong type keeps the pairing file's other keys under the backup's",
       R"({"origin":"https://site.example","deviceId":7,"quorvelName":"Primary Name"})",
       kValidBackup,
       {"https://backup.example", "dev-b", "secret-b", "Primary Name"},
       ""},
      {"wrong type and no backup",
       R"({"origin":"https://site.example","deviceId":7})",
       std::nullopt,
       {},
       R"(invalid JSON: "deviceId" is a number, not a string)"},
      {"wrong type in the backup too",
       R"({"deviceId":7})",
       R"({"deviceSecret":false})",
       {},
       R"(invalid JSON: "deviceSecret" is a boolean, not a string)"},
      {"key in other letter case",
       R"({"Origin":"https://site.example","DEVICEID":"dev-1","deviceSecret":"s","extra":1})",
       std::nullopt,
       {"https://site.example", "dev-1", "s", ""},
       ""},
      {"null document", "null", std::nullopt, {}, "incomplete pairing file"},
      {"no device secret",
       R"({"origin":"https://site.example","deviceId":"dev-1"})",
       std::nullopt,
       {},
       "incomplete pairing file"},
      {"empty device secret",
       R"({"origin":"https://site.example","deviceId":"dev-1","deviceSecret":""})",
       std::nullopt,
       {},
       "incomplete pairing file"},
      {"null device id",
       R"({"origin":"https://site.example","deviceId":null,"deviceSecret":"s"})",
       std::nullopt,
       {},
       "incomplete pairing file"},
      {"white space counts as present",
       R"({"origin":"https://site.example","deviceId":" ","deviceSecret":"\t"})",
       std::nullopt,
       {"https://site.example", " ", "\t", ""},
       ""},
      {"trailing slashes go",
       R"({"origin":"https://site.example///","deviceId":"d","deviceSecret":"s"})",
       std::nullopt,
       {"https://site.example", "d", "s", ""},
       ""},
      {"a path stays",
       R"({"origin":"https://site.example/app/","deviceId":"d","deviceSecret":"s"})",
       std::nullopt,
       {"https://site.example/app", "d", "s", ""},
       ""},
      {"stored text is not normalised",
       R"({"origin":" site.example ","deviceId":"d","deviceSecret":"s"})",
       std::nullopt,
       {" site.example ", "d", "s", ""},
       ""},
      {"plain http to another host",
       R"({"origin":"http://site.example","deviceId":"d","deviceSecret":"s"})",
       std::nullopt,
       {},
       "the bridge only connects over HTTPS (localhost HTTP is allowed for testing)"},
      {"origin of white space only",
       R"({"origin":"  ","deviceId":"d","deviceSecret":"s"})",
       std::nullopt,
       {},
       "website URL is required"},
      {"invalid origin",
       R"({"origin":"https://a b","deviceId":"d","deviceSecret":"s"})",
       std::nullopt,
       {},
       "that website URL is not valid"},
      {"damaged pairing file, incomplete backup",
       "{",
       R"({"origin":"https://site.example"})",
       {},
       "incomplete pairing file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    // Leads loadConfig() to this row's folder, since configPath() turns the variable into
    // <dir>/quorvel/bridge.json.
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.Path);
    const std::string pairingDir = dir / "quorvel";
    // Needed before planting, because O_CREAT makes a file but not its parent folder.
    ASSERT_EQ(::mkdir(pairingDir.c_str(), 0700), 0);
    const std::string path = pairingDir + "/bridge.json";
    // Tests whether the optional is set, not whether its text is empty, so a row with "" still
    // creates a file.
    if (c.Pairing) writeFile(path, *c.Pairing);
    if (c.Backup) writeFile(path + ".bak", *c.Backup);
    // Taken after planting, so the comparison at the end of the row sees changes made by the load
    // alone.
    const auto before = folderSnapshot(dir.Path);

    Result<config> got = loadConfig();
    if (c.WantError.empty()) {
      // Guards the value() calls below; a failure here ends the whole test, so later rows do not
      // run.
      ASSERT_TRUE(got.ok()) << errorText(got.error());
      EXPECT_EQ(got.value().Origin, c.Want.Origin);
      EXPECT_EQ(got.value().DeviceID, c.Want.DeviceID);
      EXPECT_EQ(got.value().DeviceSecret, c.Want.DeviceSecret);
      EXPECT_EQ(got.value().QuorvelName, c.Want.QuorvelName);
    } else {
      ASSERT_FALSE(got.ok());
      std::string want = c.WantError;
      // The path differs per row because each has its own temporary folder. 6 is the length of
      // "{path}"; messages without the marker stay as they are.
      if (const auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
      EXPECT_EQ(errorText(got.error()), want);
    }
    // Loading never writes, nor repairs from the backup.
    EXPECT_EQ(folderSnapshot(dir.Path), before);
  }
}

// What a test puts at a name in the pairing folder.
enum class Standing { Nothing, Valid, ValidBackup, Damaged, Fifo, Folder, LinkToValid };

// Puts one kind of object at the path, which must still be free for the FIFO, folder and link
// cases, as those calls fail on an existing name.
void plant(const std::string& path, Standing what) {
  switch (what) {
    case Standing::Nothing:
      return;
    case Standing::Valid:
      return writeFile(path, kValid);
    case Standing::ValidBackup:
      return writeFile(path, kValidBackup);
    case Standing::Damaged:
      return writeFile(path, "{\"origin\":");
    case Standing::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      return;
    case Standing::Folder:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      return;
    case Standing::LinkToValid:
      // The link leads to a record that would load, so a refusal is due to the link itself and not
      // to what it points at.
      writeFile(path + ".target", kValid);
      ASSERT_EQ(::symlink((path + ".target").c_str(), path.c_str()), 0) << path;
      return;
  }
}

// A FIFO with no writer would hold an open() for good; the bridge reads regular files only and
// takes anything else at those names for a file that does not load.
TEST(LoadConfig, OnlyRegularFilesLoadAndNothingAtTheNamesBlocks) {
  struct Case {
    const char* Name;
    Standing Pairing, Backup;
    // One field serves both outcomes because the check below reduces a load to a single text.
    // "dev-b" proves the backup was used; a followed link would have given "dev-1".
    std::string Want;  // the device id loaded, or the error; "{path}": the pairing file's path
  };
  // A backup that is not a regular file does not replace the pairing file's own error: damaged
  // plus FIFO still reports the damaged text, and missing plus link still reports the failed open.
  // This differs from a damaged regular backup, whose error wins in the matrix above.
  const Case cases[] = {
      {"FIFO, no backup", Standing::Fifo, Standing::Nothing,
       "{path} is a FIFO, not a regular file"},
      {"FIFO, valid backup", Standing::Fifo, Standing::ValidBackup, "dev-b"},
      {"damaged, FIFO as backup", Standing::Damaged, Standing::Fifo, decodingError("{\"origin\":")},
      {"FIFO, FIFO as backup", Standing::Fifo, Standing::Fifo,
       "{path} is a FIFO, not a regular file"},
      {"folder, no backup", Standing::Folder, Standing::Nothing,
       "{path} is a directory, not a regular file"},
      {"link, no backup", Standing::LinkToValid, Standing::Nothing,
       "{path} is a symbolic link, not a regular file"},
      {"link, valid backup", Standing::LinkToValid, Standing::ValidBackup, "dev-b"},
      {"missing, link as backup", Standing::Nothing, Standing::LinkToValid,
       "open {path}: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string path = dir / "bridge.json";
    plant(path, c.Pairing);
    plant(path + ".bak", c.Backup);
    std::string want = c.Want;
    if (const auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    // The time limit turns a blocked open() into a failed row instead of a hung test run. The
    // lambda's result becomes an exit status, so it can say just 0 or 1.
    const int status = exitStatusWithin(std::chrono::seconds(10), [&] {
      Result<config> got = loadConfigAt(path);
      const std::string text = got.ok() ? got.value().DeviceID : errorText(got.error());
      if (text == want) return 0;
      // The status cannot carry the text that was loaded, so it is printed for whoever reads the
      // failure.
      std::fprintf(stderr, "got: %s\n", text.c_str());
      return 1;
    });
    EXPECT_EQ(status, 0) << "-1: loading blocked; 1: another result (above)";
  }
}

// Here the quorvel folder is missing as well as the file. Just the failure is checked; the matrix
// pins the message for a missing file in an existing folder.
TEST(LoadConfig, MissingFileIsNotFound) {
  TempDir dir;
  Result<config> got = loadConfigAt(dir / "quorvel/bridge.json");
  ASSERT_FALSE(got.ok());
}

TEST(EncodeConfig, WritesTheIndentedFormExactly) {
  // Pins two-space indents, the key order and the absence of a final newline. The ampersand is
  // written as an escape, which decodes back to the same character.
  EXPECT_EQ(encodeConfig({"https://site.example", "dev-1", "s3cret", "Smith & Sons"}),
            "{\n"
            "  \"origin\": \"https://site.example\",\n"
            "  \"deviceId\": \"dev-1\",\n"
            "  \"deviceSecret\": \"s3cret\",\n"
            "  \"quorvelName\": \"Smith \\u0026 Sons\"\n"
            "}");
  // An empty name drops its key together with the comma before it. The other keys are written even
  // when empty, as the blank origin in the next case shows.
  EXPECT_EQ(encodeConfig({"https://site.example", "dev-1", "s3cret", ""}),
            "{\n"
            "  \"origin\": \"https://site.example\",\n"
            "  \"deviceId\": \"dev-1\",\n"
            "  \"deviceSecret\": \"s3cret\"\n"
            "}");
  EXPECT_EQ(encodeConfig({"", "a\"b\\c\n", "<x>\xFF", "\u2028"}),
            "{\n"
            "  \"origin\": \"\",\n"
            "  \"deviceId\": \"a\\\"b\\\\c\\n\",\n"
            "  \"deviceSecret\": \"\\u003cx\\u003e\\ufffd\",\n"
            "  \"quorvelName\": \"\\u2028\"\n"
            "}");
}

TEST(SaveConfig, WritesCreatesAndReadsBack) {
  TempDir dir;
  // Neither "nested" nor "cfg" exists yet, so the save has to create the missing parents as well
  // as the quorvel folder.
  ScopedEnv xdg("XDG_CONFIG_HOME", dir / "nested/cfg");
  ScopedUmask mask(0);  // the widest mask: nothing may come out wider than owner-only
  // A save returns an error or nothing, so ASSERT_FALSE means that it succeeded.
  ASSERT_FALSE(saveConfig("https://site.example", "dev-1", "s3cret", "Smith & Sons"));
  const std::string path = dir / "nested/cfg/quorvel/bridge.json";
  EXPECT_EQ(configPath(), path);
  EXPECT_EQ(fileContent(path),
            encodeConfig({"https://site.example", "dev-1", "s3cret", "Smith & Sons"}));
  // Compares with literal text, so the escape and the missing final newline are confirmed on disk
  // independently of encodeConfig().
  EXPECT_NE(fileContent(path).find("Smith \\u0026 Sons\"\n}"), std::string::npos);
  EXPECT_EQ(permissionsOf(path), 0600);
  EXPECT_EQ(permissionsOf(dir / "nested/cfg/quorvel"), 0700);
  EXPECT_EQ(permissionsOf(dir / "nested/cfg"), 0700);
  EXPECT_EQ(permissionsOf(path + ".bak"), -1);  // nothing to back up the first time
  EXPECT_TRUE(tempFilesIn(dir / "nested/cfg/quorvel").empty());

  Result<config> loaded = loadConfig();
  ASSERT_TRUE(loaded.ok()) << errorText(loaded.error());
  EXPECT_EQ(loaded.value().QuorvelName, "Smith & Sons");
  EXPECT_EQ(loaded.value().DeviceSecret, "s3cret");

  // The second save finds a pairing file, so that content must move to the backup byte for byte
  // while the new record takes its place.
  ASSERT_FALSE(saveConfig("https://site.example", "dev-2", "other", ""));
  EXPECT_EQ(fileContent(path), encodeConfig({"https://site.example", "dev-2", "other", ""}));
  EXPECT_EQ(fileContent(path + ".bak"),
            encodeConfig({"https://site.example", "dev-1", "s3cret", "Smith & Sons"}));
  EXPECT_EQ(permissionsOf(path + ".bak"), 0600);
  EXPECT_TRUE(tempFilesIn(dir / "nested/cfg/quorvel").empty());
}

TEST(SaveConfig, OwnerOnlyWhateverTheMask) {
  // The last two masks remove owner bits too. Under 0277 a folder requested as 0700 comes out as
  // 0500 and a file requested as 0600 as 0400, so the save cannot rely on creation modes alone.
  const mode_t masks[] = {0, 0022, 0277, 0777};
  for (const mode_t mask : masks) {
    // Prints the mask in decimal: 0022 appears as 18, 0277 as 191 and 0777 as 511.
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempDir dir;
    const std::string path = dir / "a/quorvel/bridge.json";
    // Declared after the TempDir, so the temporary folder is created before the mask changes and
    // removed after the mask object is gone.
    ScopedUmask scoped(mask);
    ASSERT_FALSE(saveConfigAt(path, {"https://site.example", "d", "s", ""}, SaveFault::None));
    // Saved twice because the first save leaves no backup to check; the second must also be able
    // to enter the folders and read the file the first one made.
    ASSERT_FALSE(saveConfigAt(path, {"https://site.example", "d2", "s2", ""}, SaveFault::None));
    EXPECT_EQ(permissionsOf(dir / "a"), 0700);
    EXPECT_EQ(permissionsOf(dir / "a/quorvel"), 0700);
    EXPECT_EQ(permissionsOf(path), 0600);
    EXPECT_EQ(permissionsOf(path + ".bak"), 0600);
  }
}

TEST(SaveConfig, ExistingDirectoryKeepsItsPermissions) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "quorvel").c_str(), 0750), 0);
  // mkdir() is subject to the umask. Under 0077 the folder would start as 0700, the mode a save
  // gives new folders, and the check could not tell "kept" from "reset".
  ASSERT_EQ(::chmod((dir / "quorvel").c_str(), 0750), 0);
  ASSERT_FALSE(saveConfigAt(dir / "quorvel/bridge.json", {"https://s.example", "d", "s", ""},
                            SaveFault::None));
  EXPECT_EQ(permissionsOf(dir / "quorvel"), 0750);
}

TEST(SaveConfig, BackupIsOwnerOnlyEvenWhenItWasWider) {
  TempDir dir;
  const std::string path = dir / "bridge.json";
  writeFile(path, kValid);
  writeFile(path + ".bak", "older backup", 0644);
  ASSERT_FALSE(saveConfigAt(path, {"https://site.example", "d", "s", ""}, SaveFault::None));
  // kValid is in compact form, so equality shows that the old bytes were copied and not decoded
  // and written again.
  EXPECT_EQ(fileContent(path + ".bak"), kValid);
  EXPECT_EQ(permissionsOf(path + ".bak"), 0600);
}

TEST(SaveConfig, BackupCopiesOnlyContentUndecoded) {
  struct Case {
    const char* Name;
    std::optional<std::string> Pairing;
    std::string WantBackup;
  };
  // An empty or missing pairing file has nothing worth keeping, so the older backup stays. Damaged
  // content is copied as it is, including the byte 0xFF, which a decode and encode would have
  // changed.
  const Case cases[] = {
      {"empty pairing file leaves the old backup", "", "old backup"},
      {"damaged pairing file becomes the backup", "{damaged\xFF", "{damaged\xFF"},
      {"missing pairing file leaves the old backup", std::nullopt, "old backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string path = dir / "bridge.json";
    if (c.Pairing) writeFile(path, *c.Pairing);
    writeFile(path + ".bak", "old backup");
    ASSERT_FALSE(saveConfigAt(path, {"https://site.example", "d", "s", ""}, SaveFault::None));
    EXPECT_EQ(fileContent(path + ".bak"), c.WantBackup);
    EXPECT_EQ(fileContent(path), encodeConfig({"https://site.example", "d", "s", ""}));
  }
}

// Each injected fault strikes before the temporary file takes the pairing file's name, so the
// error must reach the caller, the old record must still be there and the temporary file must be
// gone.
TEST(SaveConfig, FailedStepLeavesNoTemporaryFileAndTheOldPairing) {
  struct Case {
    SaveFault Fault;
    const char* Operation;
  };
  const Case cases[] = {
      {SaveFault::Write, "write "}, {SaveFault::Flush, "sync "}, {SaveFault::Close, "close "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Operation);
    TempDir dir;
    const std::string path = dir / "bridge.json";
    writeFile(path, kValid);
    MaybeError failed = saveConfigAt(path, {"https://new.example", "n", "n", ""}, c.Fault);
    ASSERT_TRUE(failed);
    const std::string text = errorText(*failed);
    // The part of the temporary name after "bridge-" varies, so the start of the message and its
    // ending are checked separately.
    EXPECT_EQ(text.rfind(c.Operation + dir.Path + "/bridge-", 0), 0u) << text;
    EXPECT_NE(text.find(".tmp: Input/output error"), std::string::npos) << text;
    EXPECT_EQ(fileContent(path), kValid);
    EXPECT_TRUE(tempFilesIn(dir.Path).empty());
  }
}

TEST(SaveConfig, FailedBackupWriteLeavesTheOldBackupWhole) {
  TempDir dir;
  const std::string path = dir / "bridge.json";
  writeFile(path, kValid);
  writeFile(path + ".bak", kValidBackup);
  // Unlike the faults above, a failed backup does not fail the save: the new pairing is written
  // and the previous backup stays complete.
  ASSERT_FALSE(saveConfigAt(path, {"https://new.example", "n", "n", ""}, SaveFault::BackupWrite));
  EXPECT_EQ(fileContent(path + ".bak"), kValidBackup);
  EXPECT_EQ(fileContent(path), encodeConfig({"https://new.example", "n", "n", ""}));
  EXPECT_TRUE(tempFilesIn(dir.Path).empty());
}

namespace {

// Exit status: 0 when the backup and the pairing file kept their content and no temporary file
// stayed behind, otherwise the number of the check that failed.
int saveOnAFullDisk(const std::string& dir) {
  const std::string path = dir + "/bridge.json";
  const std::string backup = std::string(kValidBackup);
  // Files are written by hand here because the ASSERT macros in writeFile() do not report through
  // this function's exit status; a failed setup has to return 1.
  for (const auto& [file, content] :
       {std::pair{path, std::string(kValid)}, {path + ".bak", backup}}) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || writeAll(fd, content, file)) return 1;
    ::close(fd);
  }
  // Must come after both files are written, or the setup itself would run out of space.
  fillUp(dir);
  MaybeError failed = saveConfigAt(path, {"https://new.example", "n", "n", ""}, SaveFault::None);
  // No fault is injected, so the error has to come from the full file system, and its text is
  // checked to rule out a failure for another reason.
  if (!failed || errorText(*failed).find("No space left on device") == std::string::npos) return 2;
  if (fileContent(path + ".bak") != backup) return 3;
  if (fileContent(path) != kValid) return 4;
  if (!tempFilesIn(dir).empty()) return 5;
  return 0;
}

}  // namespace

TEST(SaveConfig, FullDiskLeavesBothFilesAsTheyWere) {
  TempDir dir;
  const int status = inSmallFileSystem(dir.Path, "64k", saveOnAFullDisk);
  // Tested before the comparison with 0, so a machine that cannot provide the small file system
  // skips the test instead of failing it.
  if (status == -1) GTEST_SKIP() << "no mount namespace for a small file system here";
  EXPECT_EQ(status, 0) << "check " << status << " failed (1 setup, 2 error, 3 backup, 4 pairing, "
                       << "5 temporary file)";
}

TEST(SaveConfig, RealFileSystemFaults) {
  {
    SCOPED_TRACE("a directory where the pairing file must go");
    TempDir dir;
    const std::string path = dir / "bridge.json";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    MaybeError failed = saveConfigAt(path, {"https://s.example", "d", "s", ""}, SaveFault::None);
    ASSERT_TRUE(failed);
    // Found before anything is written: the rename would fail on it.
    EXPECT_EQ(errorText(*failed), path + " is a directory, not a regular file");
    EXPECT_TRUE(tempFilesIn(dir.Path).empty());
  }
  {
    SCOPED_TRACE("a file where the pairing directory must go");
    TempDir dir;
    // The save needs a folder at this name to hold "quorvel". The expected error names the
    // blocking file itself, not the folder that was to go below it.
    writeFile(dir / "cfg", "not a directory");
    ScopedEnv xdg("XDG_CONFIG_HOME", dir / "cfg");
    MaybeError failed = saveConfig("https://s.example", "d", "s", "");
    ASSERT_TRUE(failed);
    EXPECT_EQ(errorText(*failed), "mkdir " + (dir / "cfg") + ": Not a directory");
  }
}

// A save killed between creating its temporary file and renaming it leaves a file that holds a
// device secret. The next save of the folder removes such leftovers, and nothing else: not a
// fresh one (another save may be on its way with it), not a link or a folder of that name, not
// a name of another pattern, nothing outside the pairing folder itself.
TEST(SaveConfig, RemovesOldLeftoversOfKilledSavesAndNothingElse) {
  TempDir dir;
  const std::string path = dir / "bridge.json";
  writeFile(path, kValid);
  writeFile(dir / "outside-secret", "outside");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "bridge-5.tmp").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "outside-secret").c_str(), (dir / "bridge-789.tmp").c_str()), 0);
  // The first two names are "bridge-", digits and ".tmp", and should go. The others each miss in
  // one way: a letter among the digits, no digits, a longer prefix, a longer suffix, or a place in
  // a subfolder.
  const char* old[] = {"bridge-123.tmp", "bridge-4294967295.tmp", "bridge-12x.tmp",  "bridge-.tmp",
                       "xbridge-1.tmp",  "bridge-1.tmp.old",      "sub/bridge-2.tmp"};
  for (const char* name : old) writeFile(dir / name, "{\"deviceSecret\":\"leftover\"}");
  writeFile(dir / "bridge-456.tmp", "fresh");
  const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  // bridge-456.tmp is left out on purpose: it matches the pattern, so its recent time is the one
  // thing that keeps it.
  for (const std::string name :
       {"bridge-123.tmp", "bridge-4294967295.tmp", "bridge-12x.tmp", "bridge-.tmp", "xbridge-1.tmp",
        "bridge-1.tmp.old", "sub/bridge-2.tmp", "bridge-5.tmp", "bridge-789.tmp"}) {
    // AT_SYMLINK_NOFOLLOW ages the link and not its target. Otherwise the link would still look
    // fresh and could survive because of its age instead of its type.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), hourAgo, AT_SYMLINK_NOFOLLOW), 0) << name;
  }

  ASSERT_FALSE(saveConfigAt(path, {"https://site.example", "d", "s", ""}, SaveFault::None));
  EXPECT_EQ(permissionsOf(dir / "bridge-123.tmp"), -1);
  EXPECT_EQ(permissionsOf(dir / "bridge-4294967295.tmp"), -1);
  for (const char* name :
       {"bridge-12x.tmp", "bridge-.tmp", "xbridge-1.tmp", "bridge-1.tmp.old", "sub/bridge-2.tmp"}) {
    EXPECT_EQ(fileContent(dir / name), "{\"deviceSecret\":\"leftover\"}") << name;
  }
  EXPECT_EQ(fileContent(dir / "bridge-456.tmp"), "fresh");
  EXPECT_EQ(fileContent(dir / "outside-secret"), "outside");
  struct stat info {};
  // lstat() examines the link itself, so this shows that the link remains, while the content check
  // above shows that its target was not touched.
  EXPECT_EQ(::lstat((dir / "bridge-789.tmp").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(permissionsOf(dir / "bridge-5.tmp"), 0700);
  EXPECT_EQ(fileContent(path), encodeConfig({"https://site.example", "d", "s", ""}));
}
