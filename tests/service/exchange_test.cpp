// The poll and its reports: the answer's reading, the report's exact bytes, and whole polls
// against a fake website and fake printers on loopback.
#include "service/exchange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fakes/captured_answer.h"
#include "fakes/captured_output.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_website.h"
#include "fakes/raw_server.h"
#include "fakes/temp_dir.h"

namespace {

// Builds one job of a poll answer. The printer's id is derived from the job's, so job "1" carries
// printer "p-1" and a report can be matched to its job. The texts are pasted in unescaped, so a
// quote or backslash in an argument would break the JSON around it.
std::string jobJSON(const std::string& id, const std::string& name, const std::string& kind,
                    const std::string& host, int port, const std::string& apiKey = "") {
  return R"({"id":")" + id + R"(","printer":{"id":"p-)" + id + R"(","name":")" + name +
         R"(","kind":")" + kind + R"(","host":")" + host + R"(","port":)" + std::to_string(port) +
         R"(,"apiKey":")" + apiKey + R"("}})";
}

// Walks the answer from offset 0, with nextJob moving the offset on until it returns false. One
// PollJob is reused for the whole walk, so nextJob has to overwrite every field: a value it left
// alone would carry over from the job before.
std::vector<PollJob> jobsOf(const PollAnswer& answer) {
  std::vector<PollJob> jobs;
  PollJob job;
  for (std::size_t at = 0; nextJob(answer, at, job);) jobs.push_back(job);
  return jobs;
}

// Console streams and the log, caught for the length of one poll.
struct CaughtPoll {
  // Stands before ConfigHome because members are initialised in declaration order and ConfigHome
  // takes its path from here. The reverse order of destruction also ends the environment override
  // before the folder object goes.
  TempDir Config;
  ScopedEnv ConfigHome{"XDG_CONFIG_HOME", Config.Path};
  std::string Stdout, Stderr;
  MaybeError Result;
  // Starts with leftovers on purpose: a poll that did not reset the tally would show 99 printers
  // or the old name in the checks below.
  PollTally Tally{.Printers = 99, .FirstFailingName = "from an earlier poll"};

  // Both streams are restored before the caller checks anything, so the test framework's own
  // messages are not swallowed. A second call on the same object replaces the result and the
  // texts, but the tally and the log's folder carry over.
  void run(const std::string& origin, const std::string& id = "dev-1",
           const std::string& secret = "s3cret") {
    CapturedOutput out(STDOUT_FILENO);
    CapturedOutput err(STDERR_FILENO);
    Result = pollOnce(origin, id, secret, &Tally);
    Stdout = out.restore();
    Stderr = err.restore();
  }
  // Reads the whole log at once. If no log was written, the stream fails to open and the result is
  // an empty string.
  std::string log() const {
    std::ifstream in(Config / "quorvel/bridge.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace

TEST(ParsePollAnswer, ReadsJobsInOrderAndRejectsWrongTypes) {
  struct Case {
    const char* Name;
    std::string Body;
    int Jobs;  // -1: invalid
  };
  // Null stands for nothing at the top and for the list, but inside the list it still counts as a
  // job. One wrong type anywhere rejects the whole answer: in "second job wrong" the good first
  // job does not survive, so the result is -1, not 1.
  const Case cases[] = {
      {"empty jobs", R"({"jobs":[]})", 0},
      {"empty object", "{}", 0},
      {"null", "null", 0},
      {"null jobs", R"({"jobs":null})", 0},
      {"two jobs, keys in other case", R"({"JOBS":[{"ID":"a","Printer":{"Host":"h"}},{"id":"b"}]})", 2},
      {"null job is an empty job", R"({"jobs":[null]})", 1},
      {"unknown keys ignored", R"({"jobs":[{"id":"a","x":[1,{}]}],"more":{"y":1}})", 1},
      {"empty body", "", -1},
      {"html", "<html>busy</html>", -1},
      {"array at the top", "[]", -1},
      {"jobs a number", R"({"jobs":5})", -1},
      {"job a string", R"({"jobs":["a"]})", -1},
      {"id a number", R"({"jobs":[{"id":5}]})", -1},
      {"port a string", R"({"jobs":[{"id":"a","printer":{"port":"7125"}}]})", -1},
      {"port with a fraction", R"({"jobs":[{"id":"a","printer":{"port":7125.5}}]})", -1},
      {"second job wrong", R"({"jobs":[{"id":"a"},{"printer":[]}]})", -1},
      {"trailing text", R"({"jobs":[]} x)", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<PollAnswer> got = parsePollAnswer(c.Body);
    // A refused body becomes -1, which no real count can be, so one number covers both outcomes.
    EXPECT_EQ(got.ok() ? static_cast<int>(jobsOf(got.value()).size()) : -1, c.Jobs);
    if (got.ok()) {
      // The count is held apart from the jobs themselves, so it has to agree with what a full walk
      // finds.
      EXPECT_EQ(got.value().JobCount, jobsOf(got.value()).size());
    }
  }
  // The table above compares only counts. Here the values are checked too, with a key in capitals
  // and a second job that has no printer at all.
  Result<PollAnswer> two = parsePollAnswer(R"({"jobs":[{"id":"a","printer":{"HOST":"h","port":7}},{"id":"b"}]})");
  ASSERT_TRUE(two.ok());
  const std::vector<PollJob> jobs = jobsOf(two.value());
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].ID, "a");
  EXPECT_EQ(jobs[0].Printer.Host, "h");
  EXPECT_EQ(jobs[0].Printer.Port, 7);
  EXPECT_EQ(jobs[1].ID, "b");
}

TEST(ParsePollAnswer, EveryFieldOfEveryJobComesBackAsSent) {
  const std::string longName(300, 'n');  // a length that takes more than one byte to pack
  struct Case {
    const char* Name;
    std::string JSON;
    PollJob Want;
  };
  // The rows become one list in this order, so their sequence matters: "empty job" right after
  // "all fields" shows that nothing of a full job leaks into the next. The extreme ports need
  // exact 64-bit integers. A double could not hold 9223372036854775807 and would round it up by
  // one.
  const Case cases[] = {
      {"all fields",
       R"({"id":"j1","printer":{"id":"p1","name":"Bench 1","kind":"octoprint","host":"10.0.0.2",)"
       R"("port":5000,"apiKey":"K","accessCode":"1234","serial":"SN"}})",
       {"j1", {"p1", "Bench 1", "octoprint", "10.0.0.2", 5000, "K", "1234", "SN"}}},
      {"empty job", "{}", {}},
      {"null job", "null", {}},
      {"negative port", R"({"printer":{"port":-1}})", {"", {.Port = -1}}},
      {"extreme ports",
       R"({"printer":{"port":-9223372036854775808}})",
       {"", {.Port = std::numeric_limits<std::int64_t>::min()}}},
      {"largest port",
       R"({"printer":{"port":9223372036854775807}})",
       {"", {.Port = std::numeric_limits<std::int64_t>::max()}}},
      {"long text",
       R"({"id":"j","printer":{"name":")" + longName + R"("}})",
       {"j", {.Name = longName}}},
      {"only the last field", R"({"printer":{"serial":"S"}})", {"", {.Serial = "S"}}},
  };
  // A comma goes before every row but the first. Only then does the text end in '[', since each
  // row ends in a brace or in the last letter of null.
  std::string all = R"({"jobs":[)";
  for (const Case& c : cases) all += (all.back() == '[' ? "" : ",") + c.JSON;
  Result<PollAnswer> got = parsePollAnswer(all + "]}");
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  const std::vector<PollJob> jobs = jobsOf(got.value());
  // Must stop the test on a mismatch, because the loop below uses the index of a job to find its
  // row.
  ASSERT_EQ(jobs.size(), std::size(cases));
  EXPECT_EQ(got.value().JobCount, std::size(cases));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const printer& want = cases[i].Want.Printer;
    const printer& p = jobs[i].Printer;
    EXPECT_EQ(jobs[i].ID, cases[i].Want.ID);
    EXPECT_EQ(p.ID, want.ID);
    EXPECT_EQ(p.Name, want.Name);
    EXPECT_EQ(p.Kind, want.Kind);
    EXPECT_EQ(p.Host, want.Host);
    EXPECT_EQ(p.Port, want.Port);
    EXPECT_EQ(p.APIKey, want.APIKey);
    EXPECT_EQ(p.AccessCode, want.AccessCode);
    EXPECT_EQ(p.Serial, want.Serial);
  }
}

TEST(EncodeReport, KeysInByteOrderAndEscapedExactly) {
  liveStatus status;
  status.ID = "p-1";
  status.Online = true;
  status.State = "printing";
  status.FileName = "a&b.gcode";
  status.Progress = 42;
  status.NozzleTemp = 210.5;
  status.NozzleTarget = 210;
  status.BedTemp = 60;
  status.BedTarget = 60;
  status.Source = "klipper";
  EXPECT_EQ(encodeReport("job-1", status),
            R"({"jobId":"job-1","status":{"id":"p-1","online":true,"state":"printing",)"
            R"("fileName":"a\u0026b.gcode","progress":42,"nozzleTemp":210.5,"nozzleTarget":210,)"
            R"("bedTemp":60,"bedTarget":60,"message":null,"source":"klipper"}})");
  EXPECT_EQ(encodeReport("", makeError("refusing to contact <8.8.8.8> — only shop LAN")),
            "{\"error\":\"refusing to contact \\u003c8.8.8.8\\u003e — only shop LAN\",\"jobId\":\"\"}");
}

TEST(PollOnce, ProbesEachJobInOrderPrintsALineAndReportsIt) {
  FakePrinter moonraker;
  serveMoonraker(moonraker, cannedFrom(loadCapturedAnswer("mr-query-printing.json")));
  ASSERT_TRUE(moonraker.start());
  FakeWebsite website;
  // The middle job names a public address and is refused, between two jobs that the same fake
  // printer answers. The third has no name, which shows that the name is printed as it stands,
  // even when empty.
  const std::string jobs = "{\"jobs\":[" +
                           jobJSON("1", "Bench 2", "klipper", "127.0.0.1", moonraker.port()) + "," +
                           jobJSON("2", "Far <away>", "klipper", "8.8.8.8", 0) + "," +
                           jobJSON("3", "", "klipper", "127.0.0.1", moonraker.port()) + "]}";
  website.OnPoll = [jobs](const WebsiteRequest&) { return WebsiteAnswer{200, jobs}; };
  ASSERT_TRUE(website.start());

  CaughtPoll poll;
  poll.run(website.origin(), "dev-1", "s3cret");
  EXPECT_FALSE(poll.Result) << errorText(*poll.Result);

  const std::string refusal =
      "refusing to contact 8.8.8.8 — only shop LAN, localhost, or .local names are allowed";
  // Good states go to standard output and failures to standard error, while the log gets both. The
  // log is searched for a leading space because there the name does not begin the line.
  EXPECT_EQ(poll.Stdout, "Bench 2: printing\n: printing\n");
  EXPECT_EQ(poll.Stderr, "Far <away>: " + refusal + "\n");
  const std::string log = poll.log();
  EXPECT_NE(log.find(" Bench 2: printing\n"), std::string::npos);
  EXPECT_NE(log.find(" Far <away>: " + refusal + "\n"), std::string::npos);

  const std::string status =
      R"({"id":"p-1","online":true,"state":"printing","fileName":"bridgetest.gcode","progress":32,)"
      R"("nozzleTemp":150.06,"nozzleTarget":150,"bedTemp":50.21,"bedTarget":50,"message":null,)"
      R"("source":"klipper"})";
  const std::vector<WebsiteRequest> seen = website.requests();
  // One GET for the poll and one POST for each of the three jobs, the refused one included.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].Method, "GET");
  EXPECT_EQ(seen[0].Target, "/api/printers/bridge");
  EXPECT_EQ(seen[1].Body, R"({"jobId":"1","status":)" + status + "}");
  EXPECT_EQ(seen[2].Body, "{\"error\":\"" + refusal + "\",\"jobId\":\"2\"}");
  // The expected status is reused with another printer id. In {"id":"p-1" the id starts at offset
  // 7 and is 3 characters long, so the replacement turns p-1 into p-3 and leaves the rest alone.
  EXPECT_EQ(seen[3].Body, R"({"jobId":"3","status":)" +
                              std::string(status).replace(7, 3, "p-3") + "}");
  // Holds the client's port of each request. A connection used twice would give the same port
  // twice and leave fewer than four entries.
  std::set<int> connections;
  for (const WebsiteRequest& r : seen) {
    EXPECT_EQ(r.Authorization, "Bearer dev-1.s3cret");
    connections.insert(r.RemotePort);
    if (r.Method == "POST") {
      EXPECT_EQ(r.Target, "/api/printers/bridge");
      EXPECT_EQ(r.ContentType, "application/json");
      EXPECT_EQ(r.ContentLength, std::to_string(r.Body.size()));
      EXPECT_FALSE(r.TransferEncoding.has_value());
    }
  }
  EXPECT_EQ(connections.size(), 4u);  // n + 1 connections of their own
  // Jobs 1 and 3 cost the printer one request each.
  EXPECT_EQ(moonraker.seen().size(), 2u);

  // What the state line for systemd is made of: the counts and the first failure.
  EXPECT_EQ(poll.Tally.Printers, 3u);
  EXPECT_EQ(poll.Tally.Failing, 1u);
  EXPECT_EQ(poll.Tally.FirstFailingName, "Far <away>");
  ASSERT_TRUE(poll.Tally.FirstFailure);
  EXPECT_EQ(errorText(*poll.Tally.FirstFailure), refusal);
  EXPECT_EQ(poll.Tally.Undelivered, 0u);
}

TEST(PollOnce, StatusDecidesBeforeTheBody) {
  struct Case {
    const char* Name;
    WebsiteAnswer Answer;
    std::string Want;  // empty: no error
    bool Revoked;
  };
  // Valid JSON apart from its length, so only the size can make it fail. The text around the
  // padding adds 20 bytes, which makes 2097172 against a limit of 2097152.
  const std::string twoMiB = R"({"jobs":[],"pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}";
  // The 401 rows give the revoked error with or without a body, and no other row does. The 503 row
  // carries a job that would otherwise be read, so the single request counted below shows that its
  // body was ignored. A body over the limit gets the same error as one that cannot be parsed.
  const Case cases[] = {
      {"empty jobs", {200, R"({"jobs":[]})"}, "", false},
      {"empty object", {200, "{}"}, "", false},
      {"null", {200, "null"}, "", false},
      {"401 with a body", {401, R"({"error":"gone"})"}, std::string(kRevokedText), true},
      {"401 empty", {401, ""}, std::string(kRevokedText), true},
      {"empty 200", {200, ""}, "unexpected poll payload", false},
      {"html 200", {200, "<html></html>", "text/html"}, "unexpected poll payload", false},
      {"jobs a number", {200, R"({"jobs":1})"}, "unexpected poll payload", false},
      {"over 2 MiB", {200, twoMiB}, "unexpected poll payload", false},
      {"204", {204, ""}, "website poll failed (204)", false},
      {"302 without Location", {302, ""}, "website poll failed (302)", false},
      {"503 with jobs", {503, R"({"jobs":[{"id":"a"}]})"}, "website poll failed (503)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeWebsite website;
    website.OnPoll = [&c](const WebsiteRequest&) { return c.Answer; };
    ASSERT_TRUE(website.start());
    CaughtPoll poll;
    poll.run(website.origin());
    EXPECT_EQ(poll.Result ? errorText(*poll.Result) : "", c.Want);
    EXPECT_EQ(poll.Result && isRevokedError(*poll.Result), c.Revoked);
    EXPECT_EQ(poll.Stdout + poll.Stderr, "");  // a poll that fails prints nothing itself
    EXPECT_EQ(website.requests().size(), 1u);  // and reports nothing
    EXPECT_EQ(poll.Tally.Printers, 0u);        // and counts nothing, whatever came before
    EXPECT_EQ(poll.Tally.FirstFailingName, "");
  }
}

TEST(PollOnce, RedirectAndUnreachableWebsiteFailTheExchange) {
  FakeWebsite target;
  ASSERT_TRUE(target.start());
  FakeWebsite website;
  const std::string elsewhere = target.origin() + "/api/printers/bridge";
  website.OnPoll = [&](const WebsiteRequest&) { return WebsiteAnswer{302, "", "text/plain", elsewhere}; };
  ASSERT_TRUE(website.start());
  CaughtPoll poll;
  poll.run(website.origin());
  ASSERT_TRUE(poll.Result);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(errorText(*poll.Result).rfind("website poll failed: ", 0), 0u) << errorText(*poll.Result);
  EXPECT_TRUE(errorText(*poll.Result).ends_with("refusing redirect"));
  EXPECT_TRUE(target.requests().empty());

  // The port is taken while the server still runs, so that the second poll goes to an address
  // where nothing listens any more.
  const int port = website.Server.Port;
  website.Server.stop();
  poll.run("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(poll.Result);
  EXPECT_EQ(errorText(*poll.Result).rfind("website poll failed: Get \"http://127.0.0.1:", 0), 0u)
      << errorText(*poll.Result);
}

// Only a request that cannot be formed is passed on unchanged; whatever fails after that is the
// link's failure and says so.
TEST(PollOnce, EveryFailureAfterFormingGetsThePrefix) {
  // Takes the request in before it answers, so the client gets to the point of reading an answer
  // and fails on the banner, not while sending.
  RawServer notHTTP;
  notHTTP.Serve = [](RawServer& server, int socket) {
    readRequest(server, socket);
    sendText(socket, "SSH-2.0-OpenSSH_9.2\r\n");
  };
  ASSERT_TRUE(notHTTP.start());
  FakeWebsite website;
  ASSERT_TRUE(website.start());
  const std::string poll = "/api/printers/bridge";
  struct Case {
    const char* Name;
    std::string Origin, DeviceID;
    std::string Want;
    bool ThenLibcurlWords = false;  // Want is the start, and libcurl's words (which differ
                                    // between its versions) follow
  };
  // Port 99999 is above 65535, so no request can be formed and the error comes without the prefix.
  // A missing scheme and a bad header value are also found before anything is sent, yet they do
  // get it.
  const Case cases[] = {
      {"cannot be formed", "http://127.0.0.1:99999", "dev-1",
       "parse \"http://127.0.0.1:99999" + poll + "\": invalid port \":99999\" after host"},
      {"stored origin without a scheme", "site.example", "dev-1",
       "website poll failed: Get \"site.example" + poll + "\": unsupported protocol scheme \"\""},
      {"answer that is not HTTP", notHTTP.baseURL(), "dev-1",
       "website poll failed: Get \"" + notHTTP.baseURL() + poll + "\": ", true},
      {"device id with a line break", website.origin(), "dev-1\r\nX-Injected: 1",
       "website poll failed: Get \"" + website.origin() + poll +
           "\": invalid value for header \"Authorization\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CaughtPoll caught;
    caught.run(c.Origin, c.DeviceID);
    ASSERT_TRUE(caught.Result);
    const std::string& text = errorText(*caught.Result);
    if (c.ThenLibcurlWords) {
      EXPECT_EQ(text.rfind(c.Want, 0), 0u) << text;
      EXPECT_GT(text.size(), c.Want.size());
    } else {
      EXPECT_EQ(text, c.Want);
    }
    EXPECT_EQ(caught.Stdout + caught.Stderr, "");
  }
  // This website was up and listening, so an empty list shows that the device id with the line
  // break never reached it, not even in part.
  EXPECT_TRUE(website.requests().empty());
}

TEST(PollOnce, AFailedOrRefusedReportDoesNotStopTheJobsAfterIt) {
  FakeWebsite website;
  // Jobs of this kind fail with a fixed text and need no fake printer, which leaves the reports as
  // the only thing that varies.
  website.OnPoll = [](const WebsiteRequest&) {
    return WebsiteAnswer{200, "{\"jobs\":[" + jobJSON("1", "A", "bambu", "", 0) + "," +
                                  jobJSON("2", "B", "bambu", "", 0) + "," +
                                  jobJSON("3", "C", "bambu", "", 0) + "]}"};
  };
  int reports = 0;
  // Each report meets a different trouble: the first a server error, the second a redirect, the
  // third a 401.
  website.OnReport = [&reports](const WebsiteRequest&) {
    ++reports;
    if (reports == 1) return WebsiteAnswer{500, "oops", "text/plain"};
    if (reports == 2) return WebsiteAnswer{307, "", "text/plain", "http://127.0.0.1:1/elsewhere"};
    return WebsiteAnswer{401, ""};
  };
  ASSERT_TRUE(website.start());
  CaughtPoll poll;
  poll.run(website.origin());
  // A 401 to a report does not make the poll itself fail or count as revoked, unlike a 401 to the
  // GET.
  EXPECT_FALSE(poll.Result);
  EXPECT_EQ(website.requests().size(), 4u);
  const std::string bambu =
      "Bambu uses MQTT; use a Tailscale hostname for Bambu or keep Klipper on this bridge";
  // The line about the failed report stands between B and C, which shows that a job is reported
  // before the next one is handled. The 500 and the 401 leave no line.
  EXPECT_EQ(poll.Stderr, "A: " + bambu + "\nB: " + bambu +
                             "\ncould not report status: Post \"http://127.0.0.1:1/elsewhere\": refusing redirect\nC: " +
                             bambu + "\n");
  // Answered reports count as delivered, whatever their status; the redirected one does not.
  EXPECT_EQ(poll.Tally.Printers, 3u);
  EXPECT_EQ(poll.Tally.Failing, 3u);
  EXPECT_EQ(poll.Tally.FirstFailingName, "A");
  EXPECT_EQ(poll.Tally.Undelivered, 1u);
}

// A job list named twice is the later list alone, end to end: no printer of the earlier one is
// probed or reported.
TEST(PollOnce, ALaterJobListReplacesTheEarlierOne) {
  FakePrinter moonraker;
  serveMoonraker(moonraker, cannedFrom(loadCapturedAnswer("mr-query-printing.json")));
  ASSERT_TRUE(moonraker.start());
  // Gives each job its own id and name but the same printer, so the number of probes is the number
  // of jobs that survived the parsing.
  const auto job = [&](const std::string& id) {
    return jobJSON(id, "Bench " + id, "klipper", "127.0.0.1", moonraker.port());
  };
  struct Case {
    const char* Name;
    std::string Body;
    std::string Reported;  // job ids, in order
  };
  // The last list wins whatever its letter case, and the lists are never joined. A later null also
  // counts as a list and empties the earlier one.
  const Case cases[] = {
      {"later list", "{\"jobs\":[" + job("A1") + "," + job("A2") + "],\"jobs\":[" + job("B1") + "]}",
       "B1"},
      {"later null", "{\"jobs\":[" + job("C1") + "],\"jobs\":null}", ""},
      {"later list, other letter case",
       "{\"jobs\":[" + job("D1") + "],\"JOBS\":[" + job("D2") + "]}", "D2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The fake printer serves all cases and its record keeps growing, so each case compares
    // against the count at its own start.
    const std::size_t probedBefore = moonraker.seen().size();
    FakeWebsite website;
    website.OnPoll = [&c](const WebsiteRequest&) { return WebsiteAnswer{200, c.Body}; };
    ASSERT_TRUE(website.start());
    CaughtPoll poll;
    poll.run(website.origin());
    EXPECT_FALSE(poll.Result);
    std::string reported;
    for (const WebsiteRequest& r : website.requests()) {
      if (r.Method != "POST") continue;
      // The text searched for is 9 characters long, so the offset lands on the first character of
      // the id, and the id runs to the next quote. For a report on B1 this yields B1.
      const std::size_t at = r.Body.find("\"jobId\":\"") + 9;
      reported += (reported.empty() ? "" : ",") + r.Body.substr(at, r.Body.find('"', at) - at);
    }
    EXPECT_EQ(reported, c.Reported);
    // Each surviving list here holds at most one job. A case with two would need other numbers
    // here and a second line in the check below.
    EXPECT_EQ(moonraker.seen().size() - probedBefore, c.Reported.empty() ? 0u : 1u);
    EXPECT_EQ(poll.Stdout, c.Reported.empty() ? "" : "Bench " + c.Reported + ": printing\n");
  }
}
