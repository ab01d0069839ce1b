// The printer fetch against fake printers on loopback: the base URL, the key, the caps and
// limits, redirects and pooling. Where proxies take it is in the HTTP layer's tests.
#include "printers/printer_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "fakes/fake_server.h"
#include "fakes/raw_server.h"

using namespace std::chrono_literals;

namespace {

// Path and query are one string so that it can be appended to a base URL and also compared whole
// with the target a server received. The parameters have no "=", and a fetch that rewrote them
// would fail that comparison.
const std::string kMoonrakerQuery =
    "/printer/objects/query?webhooks&print_stats&virtual_sdcard&extruder&heater_bed&display_status";

// Filled by the server's handler on its own thread and read by the test thread, so both sides take
// Mutex. The vectors run in parallel: index 0 in each belongs to the first request, index 1 to the
// second.
struct Recorded {
  std::mutex Mutex;
  std::vector<std::string> Keys;
  std::vector<bool> HasKey;
  std::vector<std::string> Agents;
  std::vector<std::string> Encodings;
  std::vector<std::string> Targets;
};

}  // namespace

TEST(PrinterBaseURL, PlacesTheHostVerbatim) {
  struct Case {
    const char* Scheme;
    const char* Host;
    int Port;
    const char* Want;
  };
  const Case cases[] = {
      {"http", "192.168.1.40", 7125, "http://192.168.1.40:7125"},
      {"https", "octoprint.local", 5000, "https://octoprint.local:5000"},
      {"http", "::1", 7125, "http://::1:7125"},
      {"http", "fd00::5", 7125, "http://fd00::5:7125"},
      {"http", "bench_2-a.local", 1, "http://bench_2-a.local:1"},
      {"http", "localhost", 65535, "http://localhost:65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(printerBaseURL(c.Scheme, c.Host, c.Port), c.Want);
  }
}

// The listener stands where a loosely read URL could lead. With "evil@" before the loopback
// address, a parser could take "evil" as user info and connect to this very port. The row with its
// own port and "?x" would turn the real port into query text.
TEST(GetPrinterJSON, HostThatCouldHideAnotherTargetReachesNoServer) {
  RawServer hidden;
  hidden.Serve = answerEveryRequest(httpAnswer(200, "{\"result\":{}}"));
  ASSERT_TRUE(hidden.start());
  const std::string port = std::to_string(hidden.Port);
  struct Case {
    std::string Host;
    std::string Cause;
  };
  // The message names the first character that is refused: the row holding both ":" and "?" is
  // reported for the colon. A backslash appears doubled inside the quotes, and the two bytes C3 AF
  // are shown as one character. Control characters are found before the host is judged, since the
  // line break row also holds a colon and a blank but gets the other message.
  const std::string bad = "invalid character ";
  const Case cases[] = {
      {"127.0.0.1?x", bad + "\"?\" in host name"},
      {"127.0.0.1#x", bad + "\"#\" in host name"},
      {"127.0.0.1\\x", bad + "\"\\\\\" in host name"},
      {"evil@127.0.0.1", bad + "\"@\" in host name"},
      {"x@127.0.0.1", bad + "\"@\" in host name"},
      {"127.0.0.1 x", bad + "\" \" in host name"},
      {"127.0.0.1%2e", bad + "\"%\" in host name"},
      {"printer.local?", bad + "\"?\" in host name"},
      {"bench 2.local", bad + "\" \" in host name"},
      {"127.0.0.1:" + port + "?x", bad + "\":\" in host name"},
      {"pr\xC3\xAFnter.local", bad + "\"\xC3\xAF\" in host name"},
      {"127.0.0.1\tx", "invalid control character in URL"},
      {"127.0.0.1\nHost: x", "invalid control character in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host);
    // The probe's path: the base URL is only text; the request formed from it is refused.
    const std::string url = printerBaseURL("http", c.Host, hidden.Port) + kMoonrakerQuery;
    Result<PrinterReply> got = getPrinterJSON(url, "");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()), "parse " + quoteText(url) + ": " + c.Cause);
  }
  // Counted after all rows. Zero connections, not just zero requests, shows that the refusal comes
  // before the socket is opened.
  EXPECT_EQ(hidden.connectionCount(), 0);
}

TEST(GetPrinterJSON, SendsTheKeyAsStoredAndReturnsAnyStatus) {
  // Declared before the server because the handler keeps a reference to it. Locals are destroyed
  // in reverse order, so the server object goes first.
  Recorded seen;
  FakeServer fake;
  fake.Http.Get("/printer/objects/query",
                [&seen](const httplib::Request& req, httplib::Response& res) {
                  {
                    const std::lock_guard<std::mutex> lock(seen.Mutex);
                    // Presence is stored apart from the value, because get_header_value gives an
                    // empty string for a missing header as well as for an empty one.
                    seen.HasKey.push_back(req.has_header("X-Api-Key"));
                    seen.Keys.push_back(req.get_header_value("X-Api-Key"));
                    seen.Agents.push_back(req.get_header_value("User-Agent"));
                    seen.Encodings.push_back(req.get_header_value("Accept-Encoding"));
                    seen.Targets.push_back(req.target);
                  }
                  // The status depends on the header, so the two fetches must return 200 and then
                  // 404. The 404 still has to be an ok result: judging the status is the caller's
                  // job.
                  res.status = req.has_header("X-Api-Key") ? 200 : 404;
                  res.set_content("{\"result\":{}}", "application/json");
                });
  ASSERT_TRUE(fake.start());
  Result<PrinterReply> got = getPrinterJSON(fake.baseURL() + kMoonrakerQuery, " key\twith blanks ");
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().Status, 200);
  EXPECT_EQ(got.value().Body, "{\"result\":{}}");
  got = getPrinterJSON(fake.baseURL() + kMoonrakerQuery, "");
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().Status, 404);

  const std::lock_guard<std::mutex> lock(seen.Mutex);
  // An assertion that stops the test, because indexes 0 and 1 are read below. The handler pushes
  // to every vector in one go, so checking one size covers them all.
  ASSERT_EQ(seen.Keys.size(), 2u);
  // HTTP drops blanks around a value on the wire; what lies between them arrives untouched.
  EXPECT_EQ(trimSpace(seen.Keys[0]), "key\twith blanks");
  EXPECT_FALSE(seen.HasKey[1]);
  // rfind with position 0 can match only at the start, which makes this a prefix test that leaves
  // the libcurl version open.
  EXPECT_EQ(seen.Agents[0].rfind("libcurl/", 0), 0u) << seen.Agents[0];
  EXPECT_NE(seen.Encodings[0].find("gzip"), std::string::npos);
  EXPECT_EQ(seen.Targets[0], kMoonrakerQuery);
}

TEST(GetPrinterJSON, KeyWithALineBreakIsRefusedBeforeSending) {
  RawServer raw;
  raw.Serve = answerEveryRequest(httpAnswer(200, "{}"));
  ASSERT_TRUE(raw.start());
  const std::string url = raw.baseURL() + "/api/printer?exclude=sd";
  // The explicit length 4 keeps the NUL in the key; without it the string would end at "abc" and
  // be a valid key. The "abc\n" row shows that a trailing line break is refused, not trimmed away.
  const std::string keys[] = {"abc\r\nX-Injected: 1", "abc\n", std::string("abc\0", 4), "a\x1b"};
  for (const std::string& key : keys) {
    Result<PrinterReply> got = getPrinterJSON(url, key);
    ASSERT_FALSE(got.ok());
    // The text names the header but not its value, so a stored key does not end up in an error
    // message.
    EXPECT_EQ(errorText(got.error()),
              "Get \"" + url + "\": invalid value for header \"X-Api-Key\"");
  }
  EXPECT_EQ(raw.connectionCount(), 0);
}

TEST(GetPrinterJSON, RedirectIsRefusedAndItsTargetNeverContacted) {
  RawServer target;
  target.Serve = answerEveryRequest(httpAnswer(200, "{}"));
  ASSERT_TRUE(target.start());
  RawServer printer;
  const std::string location = target.baseURL() + "/api/printer";
  // The extra header text has to bring its own line ending.
  printer.Serve = answerEveryRequest(httpAnswer(302, "", "Location: " + location + "\r\n"));
  ASSERT_TRUE(printer.start());
  Result<PrinterReply> got = getPrinterJSON(printer.baseURL() + "/api/printer?exclude=sd", "k");
  ASSERT_FALSE(got.ok());
  // The error names the redirect's target, not the URL that was asked for.
  EXPECT_EQ(errorText(got.error()), "Get \"" + location + "\": refusing printer redirect");
  EXPECT_EQ(target.connectionCount(), 0);

  // Without Location the same code is an answer, for the probe to report.
  RawServer stays;
  stays.Serve = answerEveryRequest(httpAnswer(307, "moved?"));
  ASSERT_TRUE(stays.start());
  got = getPrinterJSON(stays.baseURL() + kMoonrakerQuery, "");
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().Status, 307);
  EXPECT_EQ(got.value().Body, "moved?");
}

TEST(GetPrinterJSON, ReadsOneMebibyteOfABiggerAnswer) {
  // 2 << 20 is 2,097,152 bytes, twice the 1 << 20 (1,048,576) that the fetch keeps. Reaching the
  // cap is no error here: the result is ok, has status 200 and holds the first part of the body.
  const std::string big(2 << 20, 'x');
  FakeServer fake;
  fake.Http.Get("/printer/objects/query", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"result\":\"" + big + "\"}", "text/plain");
  });
  ASSERT_TRUE(fake.start());
  Result<PrinterReply> got = getPrinterJSON(fake.baseURL() + kMoonrakerQuery, "");
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().Status, 200);
  ASSERT_EQ(got.value().Body.size(), 1u << 20);
  // The opening {"result":" is 11 characters long, so this shows that the kept part is the
  // beginning of the answer.
  EXPECT_EQ(got.value().Body.substr(0, 11), "{\"result\":\"");
}

TEST(GetPrinterJSON, BodyThatBreaksOffIsAnError) {
  RawServer raw;
  raw.Serve = [](RawServer& server, int socket) {
    if (readRequest(server, socket).empty()) return;
    // Promises 500 bytes and sends 10. Unlike a body cut at the cap, one that the server breaks
    // off must not be passed on as a reply.
    sendText(socket, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"result\":");
  };
  ASSERT_TRUE(raw.start());
  const std::string url = raw.baseURL() + kMoonrakerQuery;
  Result<PrinterReply> got = getPrinterJSON(url, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(errorText(got.error()).rfind("Get \"" + url + "\": ", 0), 0u) << errorText(got.error());
}

TEST(GetPrinterJSON, ConnectionsArePooledAcrossRequests) {
  RawServer raw;
  raw.Serve = answerEveryRequest(httpAnswer(200, "{\"result\":{}}"));
  ASSERT_TRUE(raw.start());
  for (const char* path : {"/api/printer?exclude=sd", "/api/job", "/api/printer?exclude=sd"}) {
    Result<PrinterReply> got = getPrinterJSON(raw.baseURL() + path, "key");
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().Status, 200);
  }
  // Three requests over one connection: the calls share nothing in this test, so the connection
  // has to outlive each call inside the fetch.
  EXPECT_EQ(raw.recorded().size(), 3u);
  EXPECT_EQ(raw.connectionCount(), 1);
}

TEST(GetPrinterJSON, IPv6LoopbackBaseURLReachesThePrinter) {
  struct Seen {
    std::mutex Mutex;
    std::string Host;
  } seen;
  FakeServer fake;
  fake.Host = "::1";
  fake.Http.Get("/printer/objects/query",
                [&seen](const httplib::Request& req, httplib::Response& res) {
                  const std::lock_guard<std::mutex> lock(seen.Mutex);
                  seen.Host = req.get_header_value("Host");
                  res.set_content("{\"result\":{}}", "application/json");
                });
  // A machine without IPv6 skips the test instead of failing it.
  if (!fake.start()) GTEST_SKIP() << "no IPv6 loopback address here";
  Result<PrinterReply> got =
      getPrinterJSON(printerBaseURL("http", "::1", fake.Port) + kMoonrakerQuery, "");
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().Status, 200);
  const std::lock_guard<std::mutex> lock(seen.Mutex);
  // The base URL had the address without brackets, yet the Host header must carry them, or the
  // port could not be told from the address.
  EXPECT_EQ(seen.Host, "[::1]:" + std::to_string(fake.Port));
}

// Waits the real 6 s: the only printer test that does.
TEST(GetPrinterJSON, PrinterThatNeverAnswersFailsAfterSixSeconds) {
  RawServer raw;
  // The server stays silent for 30 s, far past the limit, so it has to be the client that ends the
  // wait.
  raw.Serve = [](RawServer& server, int) { holdSilent(server, 30s); };
  ASSERT_TRUE(raw.start());
  const std::string url = raw.baseURL() + kMoonrakerQuery;
  const auto start = std::chrono::steady_clock::now();
  Result<PrinterReply> got = getPrinterJSON(url, "");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(networkCause(got.error()), NetworkCause::TimedOut) << errorText(got.error());
  EXPECT_EQ(errorText(got.error()).rfind("Get \"" + url + "\": ", 0), 0u) << errorText(got.error());
  EXPECT_GE(elapsed, 5900ms);  // never before the limit; how long after depends on the machine
  // One connection means that a timeout is not followed by a second try, which would double the
  // wait.
  EXPECT_EQ(raw.connectionCount(), 1);
}
