// The pairing claim against a fake website on loopback: the request's exact bytes, the stored
// pairing file, and the failure table.
#include "pairing/claim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/files.h"
#include "common/host_name.h"
#include "fakes/fake_website.h"
#include "fakes/folder_snapshot.h"
#include "fakes/raw_server.h"
#include "fakes/small_file_system.h"
#include "fakes/temp_dir.h"
#include "pairing/origin.h"

namespace {

// Drives the claim of a pairing code against local fake servers and checks what is sent, what is
// stored and which error comes back. A claim settles the address first and then the code, posts
// both with a device name, judges the answer and finally writes the pairing file; the tests make
// it fail at each of these stages. Tests that make a claim hold a ClaimFixture, which must exist
// before the call so that the pairing file lands in a temporary directory.
const char kHTTPSOnly[] = "the bridge only connects over HTTPS (localhost HTTP is allowed for testing)";

// The order of the members matters: ConfigHome is initialised from Config.Path, so Config has to
// be declared first. Destruction runs the other way round, so the directory outlives the ScopedEnv
// that refers to it.
struct ClaimFixture {
  TempDir Config;
  ScopedEnv ConfigHome{"XDG_CONFIG_HOME", Config.Path};
  bool stored() const { return std::filesystem::exists(Config / "quorvel/bridge.json"); }
};

}  // namespace

TEST(EncodeClaimBody, CompactWithKeysInOrder) {
  EXPECT_EQ(encodeClaimBody("A&B", " Tom's <PC> ", "https://site.example"),
            R"({"code":"A\u0026B","deviceName":" Tom's \u003cPC\u003e ","origin":"https://site.example"})");
}

TEST(ClaimOrigin, BlankMeansTheDefaultWebsite) {
  // The expected value goes through normalizeOrigin too, so the test holds whatever form the
  // default has before it is normalised.
  const Result<std::string> fallback = normalizeOrigin(std::string(kDefaultOrigin));
  ASSERT_TRUE(fallback.ok());
  // A no-break space counts as blank here, just like a tab or a plain space.
  for (const char* blank : {"", "  ", "\t\u00A0"}) {
    SCOPED_TRACE(blank);
    Result<std::string> got = claimOrigin(blank);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), fallback.value());
  }
  Result<std::string> refused = claimOrigin("http://192.168.1.10");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errorText(refused.error()), kHTTPSOnly);
}

TEST(ClaimPairing, PostsTheCodeAndStoresTheIdentity) {
  ClaimFixture fixture;
  FakeWebsite website;
  ASSERT_TRUE(website.start());
  const std::string origin = website.origin();

  // The three arguments are treated differently: the address loses its spaces and its path, the
  // code loses the white space around it, and the device name is sent with its outer spaces
  // intact.
  Result<config> got = claimPairing("  " + origin + "/pair/ ", " \tC0DE-42 \n", " Bench PC ");
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().Origin, origin);
  EXPECT_EQ(got.value().DeviceID, "dev-1");
  EXPECT_EQ(got.value().DeviceSecret, "s3cret-value");
  EXPECT_EQ(got.value().QuorvelName, "Smith & Sons");

  const std::vector<WebsiteRequest> seen = website.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Target, "/api/printers/bridge/claim");
  EXPECT_EQ(seen[0].Body,
            R"({"code":"C0DE-42","deviceName":" Bench PC ","origin":")" + origin + "\"}");
  EXPECT_EQ(seen[0].ContentType, "application/json");
  // The length is announced in bytes and the body is not sent in chunks, which the missing
  // Transfer-Encoding below confirms.
  EXPECT_EQ(seen[0].ContentLength, std::to_string(seen[0].Body.size()));
  EXPECT_FALSE(seen[0].TransferEncoding.has_value());
  EXPECT_FALSE(seen[0].Authorization.has_value());

  // Read back from disk, to show that the identity was stored and not just returned.
  Result<config> stored = loadConfig();
  ASSERT_TRUE(stored.ok()) << errorText(stored.error());
  EXPECT_EQ(stored.value().Origin, origin);
  EXPECT_EQ(stored.value().DeviceSecret, "s3cret-value");
  EXPECT_EQ(stored.value().QuorvelName, "Smith & Sons");
}

TEST(ClaimPairing, BlankNameSendsTheHostName) {
  ClaimFixture fixture;
  FakeWebsite website;
  ASSERT_TRUE(website.start());
  ASSERT_TRUE(claimPairing(website.origin(), "C", " \t").ok());
  const std::vector<WebsiteRequest> seen = website.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The search text includes the key, both quotes and the commas on either side, so a host name
  // that is merely part of a longer value does not match.
  EXPECT_NE(seen[0].Body.find(",\"deviceName\":\"" + hostname() + "\","), std::string::npos)
      << seen[0].Body;
}

TEST(ClaimPairing, FailureTable) {
  struct Case {
    const char* Name;
    WebsiteAnswer Answer;
    std::string Want;
  };
  const std::string big = R"({"deviceId":"d","deviceSecret":"s","pad":")" +
                          std::string(1024 * 1024, 'x') + "\"}";
  const Case cases[] = {
      {"200 without secret",
       {200, R"({"deviceId":"d","deviceSecret":""})"},
       "Pairing failed (200)."},
      {"201 with a whole identity",
       {201, R"({"deviceId":"d","deviceSecret":"s"})"},
       "Pairing failed (201)."},
      {"201 with an error text",
       {201, R"({"deviceId":"d","deviceSecret":"s","error":"Later."})"},
       "Later."},
      {"404 with an error text",
       {404, R"({"ERROR":"That code has expired."})"},
       "That code has expired."},
      {"500 html",
       {500, "<html>down</html>", "text/html"},
       "Unexpected response from the website."},
      {"200 null", {200, "null"}, "Pairing failed (200)."},
      {"200 empty", {200, ""}, "Unexpected response from the website."},
      {"200 id a number",
       {200, R"({"deviceId":5,"deviceSecret":"s"})"},
       "Unexpected response from the website."},
      {"answer beyond 1 MiB", {200, big}, "Unexpected response from the website."},
      {"302 without Location", {302, "{}"}, "Pairing failed (302)."},
      // An identity that no request could carry as its Authorization header is no identity.
      {"200 id with CR LF",
       {200, R"({"deviceId":"d\r\nX-Extra: 1","deviceSecret":"s"})"},
       "Unexpected response from the website."},
      {"200 id with LF",
       {200, R"({"deviceId":"d\n","deviceSecret":"s"})"},
       "Unexpected response from the website."},
      {"200 secret with NUL",
       {200, R"({"deviceId":"d","deviceSecret":"s\u0000t"})"},
       "Unexpected response from the website."},
      {"200 secret with DEL",
       {200, "{\"deviceId\":\"d\",\"deviceSecret\":\"s\x7f\"}"},
       "Unexpected response from the website."},
      {"200 secret with ESC",
       {200, R"({"deviceId":"d","deviceSecret":"\u001b[2J"})"},
       "Unexpected response from the website."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ClaimFixture fixture;
    FakeWebsite website;
    website.OnClaim = [&c](const WebsiteRequest&) { return c.Answer; };
    ASSERT_TRUE(website.start());
    Result<config> got = claimPairing(website.origin(), "CODE", "pc");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()), c.Want);
    EXPECT_FALSE(fixture.stored());
    EXPECT_FALSE(std::filesystem::exists(fixture.Config / "quorvel"));  // nothing left behind
  }
}

// The request layer refuses a header value with a control character other than the tab; the
// claim keeps exactly what it would send.
TEST(ClaimPairing, KeepsAnIdentityWithATabAndOtherBytesAHeaderMayCarry) {
  ClaimFixture fixture;
  FakeWebsite website;
  website.OnClaim = [](const WebsiteRequest&) {
    return WebsiteAnswer{200, "{\"deviceId\":\"d\\t1\",\"deviceSecret\":\"s \xc3\xa9~\"}"};
  };
  ASSERT_TRUE(website.start());
  Result<config> got = claimPairing(website.origin(), "C", "pc");
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().DeviceID, "d\t1");
  EXPECT_EQ(got.value().DeviceSecret, "s \xc3\xa9~");
  EXPECT_TRUE(fixture.stored());
}

TEST(ClaimPairing, FailsBeforeAnyRequestInStepOrder) {
  struct Case {
    const char* Name;
    std::string URL, Code;
    std::string Want;
  };
  ClaimFixture fixture;
  FakeWebsite website;
  ASSERT_TRUE(website.start());
  // The second row has two mistakes, a refused address and a blank code. It expects the message
  // about the address, which fixes the order of the checks.
  const Case cases[] = {
      {"blank code", website.origin(), " \t ", "A pairing code is required."},
      {"plain http elsewhere, blank code too", "http://192.168.1.10", "", kHTTPSOnly},
      {"invalid address", "https://site example", "C", "that website URL is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<config> got = claimPairing(c.URL, c.Code, "pc");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()), c.Want);
  }
  // Checked once for all rows: none of them may have sent a request, not even the first, whose
  // address is valid.
  EXPECT_TRUE(website.requests().empty());
  EXPECT_FALSE(fixture.stored());
}

TEST(ClaimPairing, UnreachableOrRedirectingWebsiteKeepsTheCause) {
  ClaimFixture fixture;
  FakeWebsite target;
  ASSERT_TRUE(target.start());
  FakeWebsite website;
  const std::string elsewhere = target.origin() + "/api/printers/bridge/claim";
  // A 307 asks the client to repeat the same POST, body included, at the new address. Following it
  // would hand the pairing code to the other server, so the target must see no request at all.
  website.OnClaim = [&](const WebsiteRequest&) { return WebsiteAnswer{307, "", "text/plain", elsewhere}; };
  ASSERT_TRUE(website.start());

  Result<config> redirected = claimPairing(website.origin(), "C", "pc");
  ASSERT_FALSE(redirected.ok());
  // The message names the address of the redirect, not the one that was asked for.
  EXPECT_EQ(errorText(redirected.error()),
            "Could not reach the website: Post \"" + elsewhere + "\": refusing redirect");
  EXPECT_EQ(networkCause(redirected.error()), NetworkCause::RedirectRefused);
  EXPECT_TRUE(target.requests().empty());

  // The origin is saved before the server stops, so the next claim goes to a port where nothing
  // listens any more.
  const std::string origin = target.origin();
  target.Server.stop();
  Result<config> refused = claimPairing(origin, "C", "pc");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errorText(refused.error()).rfind("Could not reach the website: Post \"" + origin, 0),
            0u)
      << errorText(refused.error());
  EXPECT_EQ(networkCause(refused.error()), NetworkCause::CouldNotConnect)
      << errorText(refused.error());

  RawServer notHTTP;
  notHTTP.Serve = [](RawServer& server, int socket) {
    // The request is read first, so the client gets the banner as the answer to its POST and has
    // to reject it as HTTP.
    readRequest(server, socket);
    sendText(socket, "SSH-2.0-OpenSSH_9.2\r\n");
  };
  ASSERT_TRUE(notHTTP.start());
  Result<config> garbled = claimPairing(notHTTP.baseURL(), "C", "pc");
  ASSERT_FALSE(garbled.ok());
  // After the project's words come libcurl's, which differ between its versions.
  const std::string garbledPrefix =
      "Could not reach the website: Post \"" + notHTTP.baseURL() + "/api/printers/bridge/claim\": ";
  EXPECT_EQ(errorText(garbled.error()).rfind(garbledPrefix, 0), 0u) << errorText(garbled.error());
  // The cause must not be empty, although its wording is left open.
  EXPECT_GT(errorText(garbled.error()).size(), garbledPrefix.size());
  EXPECT_FALSE(fixture.stored());
}

namespace {

void writeFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A write that fails shows in what the test reads back. The descriptor is closed once, as a
  // second close could take one that a fake's thread has opened since.
  writeAll(fd, text, path);
  ::close(fd);
}

// `text` against a wanted text in which one "*" stands for any run of characters.
bool matches(const std::string& text, const std::string& want) {
  const std::size_t star = want.find('*');
  if (star == std::string::npos) return text == want;
  const std::string suffix = want.substr(star + 1);
  return text.size() >= want.size() - 1 && text.compare(0, star, want, 0, star) == 0 &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const char kOldPairing[] =
    "{\n  \"origin\": \"https://quorvel.com\",\n  \"deviceId\": \"old\",\n  "
    "\"deviceSecret\": \"old-secret\"\n}";

}  // namespace

// Everything that would stop the save is found before the claim: no code is spent on a pairing
// the bridge could not keep, the reason comes back in one line, and the folder stays as it was.
TEST(ClaimPairing, ASaveThatCannotSucceedSpendsNoCode) {
  struct Case {
    const char* Name;
    void (*Arrange)(const std::string& folder);  // the pairing folder, "quorvel"
    const char* Want;       // "{folder}" stands for the folder; "*" for the random part of a name
    bool NeedsOwnerRights;  // root passes permission checks: such a case needs another user
  };
  const Case cases[] = {
      {"a file where the folder goes", [](const std::string& f) { writeFile(f, "x"); },
       "mkdir {folder}: Not a directory", false},
      {"a folder at bridge.json",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ::mkdir((f + "/bridge.json").c_str(), 0700);
       },
       "{folder}/bridge.json is a directory, not a regular file", false},
      {"a folder at bridge.json.bak",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         writeFile(f + "/bridge.json", kOldPairing);
         ::mkdir((f + "/bridge.json.bak").c_str(), 0700);
       },
       "{folder}/bridge.json.bak is a directory, not a regular file", false},
      {"a FIFO at bridge.json",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ::mkfifo((f + "/bridge.json").c_str(), 0600);
       },
       "{folder}/bridge.json is a FIFO, not a regular file", false},
      {"a link at bridge.json.bak",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ::symlink("/etc/hostname", (f + "/bridge.json.bak").c_str());
       },
       "{folder}/bridge.json.bak is a symbolic link, not a regular file", false},
      {"a folder that may not be written",
       [](const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         writeFile(f + "/bridge.json", kOldPairing);
         ::chmod(f.c_str(), 0500);
       },
       "open {folder}/bridge-*.tmp: Permission denied", true},
  };
  FakeWebsite website;
  ASSERT_TRUE(website.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.NeedsOwnerRights && ::geteuid() == 0) continue;  // the read-only mount below covers it
    ClaimFixture fixture;
    const std::string folder = fixture.Config / "quorvel";
    c.Arrange(folder);
    const auto before = folderSnapshot(fixture.Config.Path);
    Result<config> got = claimPairing(website.origin(), "C0DE", "pc");
    ASSERT_FALSE(got.ok());
    std::string want = c.Want;
    want.replace(want.find("{folder}"), 8, folder);
    EXPECT_TRUE(matches(errorText(got.error()), want)) << errorText(got.error());
    EXPECT_EQ(folderSnapshot(fixture.Config.Path), before);
    ::chmod(folder.c_str(), 0700);
  }
  EXPECT_TRUE(website.requests().empty());
}

// A claim that fails after the save was made ready leaves nothing where there was nothing: the
// folders it made go again.
TEST(ClaimPairing, AFailedClaimLeavesTheFoldersAsTheyWere) {
  for (const char* configHome : {"", "/a/b"}) {
    SCOPED_TRACE(configHome);
    TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.Path + configHome);
    FakeWebsite website;
    website.OnClaim = [](const WebsiteRequest&) {
      return WebsiteAnswer{400,
                           R"({"error":"This pairing code is not valid or was already used."})"};
    };
    ASSERT_TRUE(website.start());
    const auto before = folderSnapshot(dir.Path);
    Result<config> got = claimPairing(website.origin(), "C0DE", "pc");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()), "This pairing code is not valid or was already used.");
    EXPECT_EQ(website.requests().size(), 1u);
    EXPECT_EQ(folderSnapshot(dir.Path), before);
  }
}

namespace {

// The bodies below run in a child process with a small file system of its own at `dir` and a
// fake website of their own. Exit status: 0 when all held, else the number of the check that
// failed.

// The disk is full before the claim, or the folder is read-only: no claim is made, nothing
// changes, and the error says why.
int claimThatCannotBeSaved(const std::string& dir, bool readOnly) {
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  const std::string folder = dir + "/quorvel";
  if (::mkdir(folder.c_str(), 0700) != 0) return 1;
  writeFile(folder + "/bridge.json", kOldPairing);
  if (readOnly) {
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 2;
  } else {
    fillUp(dir);
  }
  const auto before = folderSnapshot(dir);
  FakeWebsite website;
  if (!website.start()) return 3;
  Result<config> got = claimPairing(website.origin(), "C0DE", "pc");
  if (got.ok()) return 4;
  const std::string want = readOnly
                               ? "open " + folder + "/bridge-*.tmp: Read-only file system"
                               : "fallocate " + folder + "/bridge-*.tmp: No space left on device";
  if (!matches(errorText(got.error()), want)) {
    std::fprintf(stderr, "error: %s\n", errorText(got.error()).c_str());
    return 5;
  }
  if (!website.requests().empty()) return 6;
  if (folderSnapshot(dir) != before) return 7;
  return 0;
}

// The disk fills up while the claim is on its way: the room was taken before, so the pairing
// is kept, and so is the previous one in the backup.
int claimWhileTheDiskFillsUp(const std::string& dir) {
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  const std::string folder = dir + "/quorvel";
  if (::mkdir(folder.c_str(), 0700) != 0) return 1;
  writeFile(folder + "/bridge.json", kOldPairing);
  FakeWebsite website;
  website.OnClaim = [&dir](const WebsiteRequest&) {
    fillUp(dir);
    return WebsiteAnswer{200,
                         R"({"deviceId":"dev-new","deviceSecret":"new-secret","quorvelName":"S"})"};
  };
  if (!website.start()) return 2;
  Result<config> got = claimPairing(website.origin(), "C0DE", "pc");
  if (!got.ok()) {
    std::fprintf(stderr, "error: %s\n", errorText(got.error()).c_str());
    return 3;
  }
  if (regularFileContent(folder + "/bridge.json") !=
      encodeConfig({website.origin(), "dev-new", "new-secret", "S"})) {
    return 4;
  }
  if (regularFileContent(folder + "/bridge.json.bak") != kOldPairing) return 5;
  const std::string filler = dir + "/filler";
  for (const auto& [path, kind] : folderSnapshot(dir)) {
    if (path != folder && path != filler && path != folder + "/bridge.json" &&
        path != folder + "/bridge.json.bak") {
      std::fprintf(stderr, "left behind: %s\n", path.c_str());
      return 6;
    }
  }
  return 0;
}

}  // namespace

TEST(ClaimPairing, AFullDiskOrAReadOnlyFolderSpendsNoCode) {
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "full disk");
    TempDir dir;
    int (*body)(const std::string&) = [](const std::string& d) {
      return claimThatCannotBeSaved(d, false);
    };
    if (readOnly) body = [](const std::string& d) { return claimThatCannotBeSaved(d, true); };
    const int status = inSmallFileSystem(dir.Path, "64k", body);
    if (status == -1) GTEST_SKIP() << "no mount namespace for a small file system here";
    EXPECT_EQ(status, 0) << "check " << status << " failed (1-3 set-up, 4 claimed, 5 error, "
                         << "6 a request was made, 7 the folder changed)";
  }
}

TEST(ClaimPairing, ADiskThatFillsUpDuringTheClaimStillKeepsThePairing) {
  TempDir dir;
  const int status = inSmallFileSystem(dir.Path, "64k", claimWhileTheDiskFillsUp);
  if (status == -1) GTEST_SKIP() << "no mount namespace for a small file system here";
  EXPECT_EQ(status, 0) << "check " << status << " failed (1-2 set-up, 3 failed, 4 pairing, "
                       << "5 backup, 6 something left behind)";
}
