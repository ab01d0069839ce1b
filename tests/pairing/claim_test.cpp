// The pairing claim against a fake website on loopback: the request's exact bytes, the stored
// pairing file, and the failure table.
#include "pairing/claim.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/host_name.h"
#include "fakes/fake_website.h"
#include "fakes/raw_server.h"
#include "fakes/temp_dir.h"
#include "pairing/origin.h"

namespace {

const char kHTTPSOnly[] = "the bridge only connects over HTTPS (localhost HTTP is allowed for testing)";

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
  const Result<std::string> fallback = normalizeOrigin(std::string(kDefaultOrigin));
  ASSERT_TRUE(fallback.ok());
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
  EXPECT_EQ(seen[0].ContentLength, std::to_string(seen[0].Body.size()));
  EXPECT_FALSE(seen[0].TransferEncoding.has_value());
  EXPECT_FALSE(seen[0].Authorization.has_value());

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
      {"200 without secret", {200, R"({"deviceId":"d","deviceSecret":""})"}, "Pairing failed (200)."},
      {"201 with a whole identity", {201, R"({"deviceId":"d","deviceSecret":"s"})"}, "Pairing failed (201)."},
      {"201 with an error text", {201, R"({"deviceId":"d","deviceSecret":"s","error":"Later."})"}, "Later."},
      {"404 with an error text", {404, R"({"ERROR":"That code has expired."})"}, "That code has expired."},
      {"500 html", {500, "<html>down</html>", "text/html"}, "Unexpected response from the website."},
      {"200 null", {200, "null"}, "Pairing failed (200)."},
      {"200 empty", {200, ""}, "Unexpected response from the website."},
      {"200 id a number", {200, R"({"deviceId":5,"deviceSecret":"s"})"}, "Unexpected response from the website."},
      {"answer beyond 1 MiB", {200, big}, "Unexpected response from the website."},
      {"302 without Location", {302, "{}"}, "Pairing failed (302)."},
      // An identity that no request could carry as its Authorization header is no identity.
      {"200 id with CR LF", {200, R"({"deviceId":"d\r\nX-Extra: 1","deviceSecret":"s"})"},
       "Unexpected response from the website."},
      {"200 id with LF", {200, R"({"deviceId":"d\n","deviceSecret":"s"})"},
       "Unexpected response from the website."},
      {"200 secret with NUL", {200, R"({"deviceId":"d","deviceSecret":"s\u0000t"})"},
       "Unexpected response from the website."},
      {"200 secret with DEL", {200, "{\"deviceId\":\"d\",\"deviceSecret\":\"s\x7f\"}"},
       "Unexpected response from the website."},
      {"200 secret with ESC", {200, R"({"deviceId":"d","deviceSecret":"\u001b[2J"})"},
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
  EXPECT_TRUE(website.requests().empty());
  EXPECT_FALSE(fixture.stored());
}

TEST(ClaimPairing, UnreachableOrRedirectingWebsiteKeepsTheCause) {
  ClaimFixture fixture;
  FakeWebsite target;
  ASSERT_TRUE(target.start());
  FakeWebsite website;
  const std::string elsewhere = target.origin() + "/api/printers/bridge/claim";
  website.OnClaim = [&](const WebsiteRequest&) { return WebsiteAnswer{307, "", "text/plain", elsewhere}; };
  ASSERT_TRUE(website.start());

  Result<config> redirected = claimPairing(website.origin(), "C", "pc");
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(errorText(redirected.error()),
            "Could not reach the website: Post \"" + elsewhere + "\": refusing redirect");
  EXPECT_EQ(networkCause(redirected.error()), NetworkCause::RedirectRefused);
  EXPECT_TRUE(target.requests().empty());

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
  EXPECT_GT(errorText(garbled.error()).size(), garbledPrefix.size());
  EXPECT_FALSE(fixture.stored());
}

TEST(ClaimPairing, StoringFailureIsPassedOn) {
  ClaimFixture fixture;
  std::filesystem::create_directories(fixture.Config / "quorvel/bridge.json");  // rename fails
  FakeWebsite website;
  ASSERT_TRUE(website.start());
  Result<config> got = claimPairing(website.origin(), "C", "pc");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(errorText(got.error()).rfind("rename ", 0), 0u) << errorText(got.error());
}
