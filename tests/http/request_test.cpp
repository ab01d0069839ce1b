// The HTTP layer against fake peers on loopback: what goes on the wire, what comes back, and
// everything that must fail before a single byte is sent.
#include "http/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "fakes/fake_server.h"
#include "fakes/raw_server.h"
#include "fakes/scoped_environment.h"
#include "fakes/tls_fake.h"
#include "http/test_seam.h"
#include "printers/printer_fetch.h"
#include "service/client_profile.h"

using namespace std::chrono_literals;

namespace {

// Like the website's profile, with a short limit so that no test waits long.
ClientProfile ownConnectionProfile(std::chrono::milliseconds timeout = 10s) {
  // The RedirectRefusal text becomes the end of the error for a refused redirect, after the method
  // and the quoted Location, and the redirect tests compare that whole text. The fields not set
  // here keep the defaults of ClientProfile.
  ClientProfile profile;
  profile.Timeout = timeout;
  profile.RedirectRefusal = "refusing redirect";
  return profile;
}

// Like the printers' profile, with a short limit.
ClientProfile pooledProfile(std::chrono::milliseconds timeout = 10s) {
  // Starting from printerClient() keeps the printers' real settings, such as the kept connection
  // and gzip, under test. Only the time limit is replaced.
  ClientProfile profile = printerClient();
  profile.Timeout = timeout;
  return profile;
}

// The default cap is 1 << 20, which is 1,048,576 bytes or 1 MiB. The method is left at its
// default, which the tests see as "Get" at the start of error texts.
HttpRequest getRequest(std::string url, std::size_t cap = 1 << 20) {
  HttpRequest request;
  request.URL = std::move(url);
  request.BodyCap = cap;
  return request;
}

// Only the bytes 'A' to 'Z' change, by adding 32 ('H' is 72 and becomes 104, 'h'). Other bytes,
// UTF-8 ones included, stay as they are whatever the locale.
std::string lowerText(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

// The head of a recorded request, lower-cased, for looking up header lines.
std::string lowerHead(const std::string& request) {
  // The + 2 keeps the CRLF that ends the last header line, so every header, the last one too, can
  // be searched for as "\r\nname: value\r\n". The request must contain the blank line after its
  // head, which holds for whatever readRequest returns other than "".
  return lowerText(request.substr(0, request.find("\r\n\r\n") + 2));
}

// A header that is missing or does not start with a number gives 0, because from_chars leaves the
// number untouched when it fails.
int headerNumber(const httplib::Request& request, const char* name) {
  const std::string text = request.get_header_value(name);
  int number = 0;
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

// Each byte depends only on its index, so a shorter body is always a prefix of a longer one, which
// the body cap test relies on. Index 0 gives 'a', index 1 gives 'h', and index 13 gives (91 + 1) %
// 26 = 14, 'o'. The i / 13 term stretches the repeat from 26 to 169 bytes, so that a lost or
// doubled piece is more likely to show.
std::string patternBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return body;
}

// What a request ended with, by cause: the error's, the body's, or TooLarge for a body the cap
// cut.
NetworkCause outcomeCause(const Result<HttpResponse>& got) {
  // The order matters: value() may be used only once ok() holds, and a body error outranks the
  // cap. None does not by itself mean success, since a failure without a named cause gives it too;
  // a caller that needs to tell them apart must also check ok().
  if (!got.ok()) return networkCause(got.error());
  if (got.value().BodyError) return networkCause(*got.value().BodyError);
  return got.value().CapReached ? NetworkCause::TooLarge : NetworkCause::None;
}

// Counts requests that should not have happened. Handlers call hit() on the server's threads while
// the test calls count() on its own, so both take the lock.
struct HitCounter {
  std::mutex Mutex;
  int Hits = 0;
  void hit() {
    const std::lock_guard<std::mutex> lock(Mutex);
    ++Hits;
  }
  int count() {
    const std::lock_guard<std::mutex> lock(Mutex);
    return Hits;
  }
};

}  // namespace

TEST(HttpExchange, AnyStatusIsAnAnswerWithItsBody) {
  // Declared before the server, so it is destroyed after it: the handler holds a reference to it
  // and must not outlive it. The lock is needed because the handler runs on a server thread.
  struct Seen {
    std::mutex Mutex;
    std::string Tab, Agent, Encoding, Target;
  } seen;
  FakeServer fake;
  fake.Http.Get("/thing", [&seen](const httplib::Request& req, httplib::Response& res) {
    {
      const std::lock_guard<std::mutex> lock(seen.Mutex);
      seen.Tab = req.get_header_value("X-Tab");
      seen.Agent = req.get_header_value("User-Agent");
      seen.Encoding = req.get_header_value("Accept-Encoding");
      seen.Target = req.target;
    }
    // The request itself names the status it wants, so one handler serves every pass of the loop
    // below.
    res.status = headerNumber(req, "X-Status");
    res.set_content("answer " + std::to_string(res.status), "text/plain");
  });
  ASSERT_TRUE(fake.start());
  for (const int status : {200, 201, 404, 500, 503}) {
    SCOPED_TRACE(status);
    HttpRequest request = getRequest(fake.baseURL() + "/thing?q=1");
    request.Headers = {{"X-Status", std::to_string(status)}, {"X-Tab", "a\tb"}};
    Result<HttpResponse> got = httpExchange(ownConnectionProfile(), request);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().Status, status);
    EXPECT_EQ(got.value().Body, "answer " + std::to_string(status));
    EXPECT_FALSE(got.value().BodyError);
  }
  // Each request overwrote these fields, so they describe the last one, which asked for status
  // 503.
  const std::lock_guard<std::mutex> lock(seen.Mutex);
  EXPECT_EQ(seen.Tab, "a\tb");  // a tab is no control character that could break a header
  // rfind with position 0 can match only at the very start, so comparing its result with 0 is a
  // prefix test. The libcurl version after the slash is left open.
  EXPECT_EQ(seen.Agent.rfind("libcurl/", 0), 0u) << seen.Agent;
  EXPECT_EQ(seen.Encoding, "");  // only a profile with gzip asks for it
  EXPECT_EQ(seen.Target, "/thing?q=1");
}

TEST(HttpExchange, PostSendsItsBodyWithContentLength) {
  RawServer raw;
  // A raw server keeps the request as the bytes that arrived, which is what allows the framing
  // headers to be checked exactly.
  raw.Serve = answerEveryRequest(httpAnswer(200, "ok"));
  ASSERT_TRUE(raw.start());
  // Above 1 MiB: libcurl left alone would ask for 100-continue and wait before the body.
  const std::string body = patternBody(3 << 19);
  struct Case {
    const char* Name;
    bool WithContentType;
  };
  for (const Case c : {Case{"json", true}, Case{"no content type", false}}) {
    SCOPED_TRACE(c.Name);
    HttpRequest request;
    request.Method = HttpMethod::Post;
    request.URL = raw.baseURL() + "/api/printers/bridge";
    request.Body = body;
    // The server answers "ok", yet Body must be empty below, because a discarded body is read but
    // not kept.
    request.DiscardBody = true;
    if (c.WithContentType) request.Headers = {{"Content-Type", "application/json"}};
    Result<HttpResponse> got = httpExchange(ownConnectionProfile(), request);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().Status, 200);
    EXPECT_EQ(got.value().Body, "");
    // The list grows over both passes, so the last entry is the one just sent. It is already
    // there, because the handler records a request before it answers it.
    const std::vector<std::string> requests = raw.recorded();
    ASSERT_FALSE(requests.empty());
    const std::string& sent = requests.back();
    const std::string head = lowerHead(sent);
    EXPECT_EQ(sent.rfind("POST /api/printers/bridge HTTP/1.1\r\n", 0), 0u) << head;
    // The body is 3 << 19 bytes, that is 3 * 524,288 = 1,572,864. With the length declared there
    // must be no transfer-encoding header, and no Expect header that would make the client wait
    // before sending the body.
    EXPECT_NE(head.find("\r\ncontent-length: 1572864\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\nexpect:"), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\ncontent-type: application/json\r\n") != std::string::npos,
              c.WithContentType)
        << head;
    // Looks for the header with any value. libcurl adds a form content type of its own to a POST
    // unless told not to, and the check for application/json above would not notice that.
    EXPECT_EQ(head.find("\r\ncontent-type:") != std::string::npos, c.WithContentType) << head;
    EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), body);
  }
}

TEST(HttpExchange, RedirectWithLocationIsRefusedAndNeverFollowed) {
  // One counter serves both servers: it goes up when the target is reached at all, and when the
  // origin gets a request without X-Location. A final count of 0 therefore covers absolute and
  // relative locations alike.
  HitCounter landed;
  FakeServer target;
  target.Http.Get(".*", [&landed](const httplib::Request&, httplib::Response& res) {
    landed.hit();
    res.set_content("landed", "text/plain");
  });
  target.Http.Post(".*", [&landed](const httplib::Request&, httplib::Response& res) {
    landed.hit();
    res.set_content("landed", "text/plain");
  });
  ASSERT_TRUE(target.start());
  FakeServer origin;
  // The status and the Location come from the request's own headers, so each row of the table
  // below stages its own redirect with the same handler.
  const auto redirect = [&landed](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("X-Location")) {
      landed.hit();  // anything but the first request reached the origin
      return;
    }
    res.status = headerNumber(req, "X-Status");
    res.set_header("Location", req.get_header_value("X-Location"));
    res.set_content("moved", "text/plain");
  };
  origin.Http.Get(".*", redirect);
  origin.Http.Post(".*", redirect);
  ASSERT_TRUE(origin.start());

  struct Case {
    int Status;
    HttpMethod Method;
    std::string Location;
    std::string Want;  // the whole error text
  };
  // The Location is named exactly as the answer gave it, relative or not.
  const Case cases[] = {
      {301, HttpMethod::Get, target.baseURL() + "/landing",
       "Get \"" + target.baseURL() + "/landing\": refusing redirect"},
      {302, HttpMethod::Get, "/login?next=x", "Get \"/login?next=x\": refusing redirect"},
      {303, HttpMethod::Post, "other?x=1", "Post \"other?x=1\": refusing redirect"},
      {307, HttpMethod::Get, "//" + target.authority() + "/p",
       "Get \"//" + target.authority() + "/p\": refusing redirect"},
      {308, HttpMethod::Post, target.baseURL() + "/q\"x",
       "Post \"" + target.baseURL() + "/q\\\"x\": refusing redirect"},
      {301, HttpMethod::Get, "http://other.local", "Get \"http://other.local\": refusing redirect"},
  };
  // The whole error text is compared: method, quoted Location, then the profile's refusal. The 308
  // row has a quote character in its Location, /q"x, which must appear escaped as /q\"x so that
  // the quoted part still ends where it should.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Status);
    HttpRequest request = getRequest(origin.baseURL() + "/dir/start");
    request.Method = c.Method;
    request.Headers = {{"X-Status", std::to_string(c.Status)}, {"X-Location", c.Location}};
    Result<HttpResponse> got = httpExchange(ownConnectionProfile(), request);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()), c.Want);
    EXPECT_EQ(networkCause(got.error()), NetworkCause::RedirectRefused);
  }
  EXPECT_EQ(landed.count(), 0);
}

TEST(HttpExchange, RedirectIsRefusedWithoutWaitingForItsBody) {
  RawServer raw;
  // The head promises 100 body bytes and none follow, while the connection stays open for up to 60
  // s. That is longer than the client's 40 s limit, so only a refusal made from the head alone can
  // end the exchange early. holdSilent also returns once the server stops, so the test does not
  // sit out the 60 s.
  raw.Serve = [](RawServer& server, int socket) {
    if (readRequest(server, socket).empty()) return;
    sendText(socket, "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 100\r\n\r\n");
    holdSilent(server, 60s);
  };
  ASSERT_TRUE(raw.start());
  const auto start = std::chrono::steady_clock::now();
  Result<HttpResponse> got =
      httpExchange(ownConnectionProfile(40s), getRequest(raw.baseURL() + "/"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(errorText(got.error()), "Get \"/next\": refusing redirect");
  // Waiting for the body would take the whole 40 s limit; answering takes a moment.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(HttpExchange, RedirectStatusWithoutLocationIsAnOrdinaryAnswer) {
  RawServer raw;
  raw.Serve = [](RawServer& server, int socket) {
    // The six paths below may all arrive on one connection, as this profile keeps it open, so the
    // handler must serve more than one request before it returns and the connection is shut down.
    for (int served = 0; served < 20; ++served) {
      const std::string request = readRequest(server, socket);
      if (request.empty()) return;
      // The status is the request path: "/302"; "/302e" adds an empty Location header.
      const int status = std::atoi(request.c_str() + 5);
      // Only a path ending in "e" puts that letter right before " HTTP/1.1". The status is still
      // read as 302 from "/302e", because atoi stops at the first character that is not a digit.
      const bool empty = request.find("e HTTP/1.1") != std::string::npos;
      if (!sendText(socket, httpAnswer(status, "stay", empty ? "Location: \r\n" : ""))) return;
    }
  };
  ASSERT_TRUE(raw.start());
  for (const char* path : {"/301", "/302", "/303", "/307", "/308", "/302e"}) {
    SCOPED_TRACE(path);
    Result<HttpResponse> got = httpExchange(pooledProfile(), getRequest(raw.baseURL() + path));
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    // Skips the slash, so "/302e" is expected to give 302 as on the server's side. An empty
    // Location must count the same as none at all.
    EXPECT_EQ(got.value().Status, std::atoi(path + 1));
    EXPECT_EQ(got.value().Body, "stay");
  }
}

TEST(HttpExchange, BodyCapReadsThatMuchAndTheCutIsNoError) {
  FakeServer fake;
  fake.Http.Get("/body", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(patternBody(static_cast<std::size_t>(headerNumber(req, "X-Length"))),
                    "application/octet-stream");
  });
  ASSERT_TRUE(fake.start());
  struct Case {
    const char* Name;
    std::size_t Cap;
    std::size_t Length;
  };
  // The two edges are one byte apart: an answer of 1,048,577 bytes under a 1 MiB cap is cut and
  // sets CapReached, while one of exactly 1,048,576 bytes is whole and must not set it. Reaching
  // the cap is told by bytes beyond it, not by a full buffer.
  const Case cases[] = {
      {"1 MiB cap, one byte more", 1 << 20, (1 << 20) + 1},
      {"1 MiB cap, 2 MiB answer", 1 << 20, 2 << 20},
      {"2 MiB cap, 3 MiB answer", 2 << 20, 3 << 20},
      {"1 MiB cap, exactly 1 MiB", 1 << 20, 1 << 20},
      {"2 MiB cap, short answer", 2 << 20, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HttpRequest request = getRequest(fake.baseURL() + "/body", c.Cap);
    request.Headers = {{"X-Length", std::to_string(c.Length)}};
    Result<HttpResponse> got = httpExchange(ownConnectionProfile(), request);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().Status, 200);
    EXPECT_FALSE(got.value().BodyError);
    EXPECT_EQ(got.value().CapReached, c.Length > c.Cap);
    EXPECT_EQ(got.value().Body.size(), std::min(c.Cap, c.Length));
    // Compares with the pattern made at the shorter length, which works because that is a prefix
    // of the full answer. EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes.
    EXPECT_TRUE(got.value().Body == patternBody(std::min(c.Cap, c.Length)));
  }
}

// Two answers show the two halves of the claim: one of 3 MiB that ends properly leaves no body and
// no error, and one that breaks off leaves no body but does set BodyError.
TEST(HttpExchange, DiscardedBodyIsReadToItsEndAndKeepsNothing) {
  FakeServer fake;
  fake.Http.Post("/report", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(patternBody(3 << 20), "text/plain");
  });
  ASSERT_TRUE(fake.start());
  HttpRequest request;
  request.Method = HttpMethod::Post;
  request.URL = fake.baseURL() + "/report";
  request.Body = "{}";
  request.DiscardBody = true;
  Result<HttpResponse> got = httpExchange(ownConnectionProfile(), request);
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().Status, 200);
  EXPECT_EQ(got.value().Body, "");
  EXPECT_FALSE(got.value().BodyError);

  // Read to the end means a body that breaks off is noticed, however little of it is kept.
  RawServer raw;
  // The handler returns after 10 of the 1000 promised bytes, and RawServer then shuts the
  // connection down, so the client sees the body end too early.
  raw.Serve = [](RawServer& server, int socket) {
    if (readRequest(server, socket).empty()) return;
    sendText(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
  };
  ASSERT_TRUE(raw.start());
  request.URL = raw.baseURL() + "/report";
  got = httpExchange(ownConnectionProfile(), request);
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().Body, "");
  ASSERT_TRUE(got.value().BodyError);
}

// Once a status line has arrived the exchange counts as answered: ok() holds, and the later
// failure is reported in BodyError next to the bytes that came before it.
TEST(HttpExchange, BodyThatFailsMidwayKeepsTheBytesSoFar) {
  struct Case {
    const char* Name;
    bool Stall;  // else the peer closes the connection
    NetworkCause Cause;
  };
  for (const Case c : {Case{"stalls", true, NetworkCause::TimedOut},
                       Case{"breaks off", false, NetworkCause::Partial}}) {
    SCOPED_TRACE(c.Name);
    RawServer raw;
    // Both cases send the same 10 bytes. Without the stall the handler returns and the connection
    // is shut down, giving Partial; with it the connection stays open and silent until the 500 ms
    // deadline passes, giving TimedOut.
    raw.Serve = [stall = c.Stall](RawServer& server, int socket) {
      if (readRequest(server, socket).empty()) return;
      sendText(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
      if (stall) holdSilent(server, 20s);
    };
    ASSERT_TRUE(raw.start());
    HttpRequest request = getRequest(raw.baseURL() + "/status");
    request.Deadline = std::chrono::steady_clock::now() + 500ms;
    Result<HttpResponse> got = httpExchange(pooledProfile(), request);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().Status, 200);
    EXPECT_EQ(got.value().Body, "0123456789");
    ASSERT_TRUE(got.value().BodyError);
    const std::string& text = errorText(*got.value().BodyError);
    EXPECT_EQ(networkCause(*got.value().BodyError), c.Cause) << text;
    const std::string prefix = "Get \"" + request.URL + "\": ";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    // Something must follow the prefix, but not any particular words, since the cause has already
    // been checked by its code.
    EXPECT_GT(text.size(), prefix.size());
  }
}

TEST(HttpExchange, SilentServerTimesOutByTheEarlierLimit) {
  RawServer raw;
  raw.Serve = [](RawServer& server, int) { holdSilent(server, 30s); };
  ASSERT_TRUE(raw.start());
  struct Case {
    const char* Name;
    std::chrono::milliseconds ProfileLimit;
    std::optional<std::chrono::milliseconds> Deadline;
  };
  // In each row one limit is 300 ms and the other, where there is one, is 25 s. Obeying the wrong
  // limit, or only the last one set, would take the whole 25 s and fail the time check below.
  const Case cases[] = {
      {"profile limit", 300ms, std::nullopt},
      {"caller deadline first", 25s, 300ms},
      {"profile limit first", 300ms, 25s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HttpRequest request = getRequest(raw.baseURL() + "/poll");
    // Computed right before the exchange, so that time spent on earlier rows is not taken from
    // this one.
    if (c.Deadline) request.Deadline = std::chrono::steady_clock::now() + *c.Deadline;
    const auto start = std::chrono::steady_clock::now();
    Result<HttpResponse> got = httpExchange(ownConnectionProfile(c.ProfileLimit), request);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(networkCause(got.error()), NetworkCause::TimedOut) << errorText(got.error());
    EXPECT_EQ(errorText(got.error()).rfind("Get \"" + request.URL + "\": ", 0), 0u);
    // Far below the 25 s of the later limit, however slow the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

TEST(HttpExchange, PastDeadlineFailsWithoutConnecting) {
  RawServer raw;
  // The server would answer at once, so the failures below can come only from the deadline that
  // has already passed.
  raw.Serve = answerEveryRequest(httpAnswer(200, "{}"));
  ASSERT_TRUE(raw.start());
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled);
    HttpRequest request = getRequest(raw.baseURL() + "/x");
    request.Deadline = std::chrono::steady_clock::now() - 1ms;
    Result<HttpResponse> got =
        httpExchange(pooled ? pooledProfile() : ownConnectionProfile(), request);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()), "Get \"" + request.URL + "\": deadline exceeded");
    EXPECT_EQ(networkCause(got.error()), NetworkCause::TimedOut);
  }
  // Connections are counted when accepted, whether or not a request follows, so this also covers a
  // connection that was opened and then dropped.
  EXPECT_EQ(raw.connectionCount(), 0);
}

TEST(HttpExchange, RefusedConnectionIsANetworkError) {
  RawServer raw;
  ASSERT_TRUE(raw.start());
  raw.stop();  // the port is free again and nothing listens on it
  // stop() leaves Port as it was, so baseURL() still names the address that has just been given
  // up.
  HttpRequest request = getRequest(raw.baseURL() + "/x");
  Result<HttpResponse> got = httpExchange(ownConnectionProfile(), request);
  ASSERT_FALSE(got.ok());
  const std::string prefix = "Get \"" + request.URL + "\": ";
  EXPECT_EQ(errorText(got.error()).rfind(prefix, 0), 0u) << errorText(got.error());
  EXPECT_GT(errorText(got.error()).size(), prefix.size());
  EXPECT_EQ(networkCause(got.error()), NetworkCause::CouldNotConnect) << errorText(got.error());
}

TEST(IsValidHeaderValue, RefusesEveryControlCharacterButTheTab) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string value = "a" + std::string(1, static_cast<char>(byte)) + "b";
    EXPECT_EQ(isValidHeaderValue(value), byte == '\t' || (byte >= 0x20 && byte != 0x7F));
  }
  EXPECT_TRUE(isValidHeaderValue(""));
}

TEST(HttpExchange, HeaderThatCouldInjectLinesIsRefusedBeforeSending) {
  RawServer raw;
  raw.Serve = answerEveryRequest(httpAnswer(200, "{}"));
  ASSERT_TRUE(raw.start());
  struct Case {
    const char* Name;
    std::string Header;
    std::string Value;
    std::string Cause;
  };
  // For the rows with a bad value the expected text names the header but not its value, so a key
  // does not end up in an error message. The NUL row gives its length, 7, because a std::string
  // made from the bare literal would stop at "sec" and be a valid value.
  const Case cases[] = {
      {"CRLF and a header", "X-Api-Key", "secret\r\nX-Injected: 1",
       "invalid value for header \"X-Api-Key\""},
      {"LF", "Authorization", "Bearer dev:secret\n", "invalid value for header \"Authorization\""},
      {"CR", "X-Api-Key", "secret\rmore", "invalid value for header \"X-Api-Key\""},
      {"NUL", "X-Api-Key", std::string("sec\0ret", 7), "invalid value for header \"X-Api-Key\""},
      {"other control", "X-Api-Key", "sec\x01ret", "invalid value for header \"X-Api-Key\""},
      {"DEL", "X-Api-Key", "sec\x7Fret", "invalid value for header \"X-Api-Key\""},
      {"name with a blank", "X Api", "secret", "invalid header name \"X Api\""},
      {"name with a colon", "X-Api-Key: secret\r\nX", "v",
       "invalid header name \"X-Api-Key: secret\\r\\nX\""},
  };
  for (const Case& c : cases) {
    for (const bool pooled : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (pooled ? " pooled" : ""));
      HttpRequest request = getRequest(raw.baseURL() + "/x");
      // A valid header comes first, so the check has to look at every header and not just the
      // first. Nothing may be sent for the valid one either.
      request.Headers = {{"Accept", "application/json"}, {c.Header, c.Value}};
      Result<HttpResponse> got =
          httpExchange(pooled ? pooledProfile() : ownConnectionProfile(), request);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(errorText(got.error()), "Get \"" + request.URL + "\": " + c.Cause);
    }
  }
  EXPECT_EQ(raw.connectionCount(), 0);
}

TEST(HttpExchange, MalformedURLIsRefusedBeforeSending) {
  RawServer raw;
  raw.Serve = answerEveryRequest(httpAnswer(200, "{}"));
  ASSERT_TRUE(raw.start());
  const std::string port = std::to_string(raw.Port);
  struct Case {
    std::string URL;
    std::string Cause;
    bool Website;  // also refused by the website's policy, with the same cause
  };
  // The port must be plain digits from 1 to 65535, so 99999, 0 and a leading plus sign are
  // refused. A character outside ASCII is named whole: the two bytes C3 AF appear as one character
  // in the message, not as the first byte alone.
  const Case cases[] = {
      {"http:///x", "missing host in URL", true},
      {"http:x", "missing host in URL", true},
      {"http://:" + port + "/x", "missing host in URL", true},
      {"http://127.0.0.1 :" + port + "/x", "invalid character \" \" in host name", true},
      {"http://evil@127.0.0.1:" + port + "/x", "invalid character \"@\" in host name", true},
      {"http://127.0.0.1\\@evil:" + port + "/x", "invalid character \"\\\\\" in host name", true},
      {"http://127.0.0.1%2e:" + port + "/x", "invalid character \"%\" in host name", true},
      {"http://pr\xC3\xAFnter.local:" + port + "/x", "invalid character \"\xC3\xAF\" in host name",
       false},
      {"http://fd00::zz:7125/x", "invalid character \":\" in host name", true},
      {"http://127.0.0.1?x:" + port + "/x", "invalid character \"?\" in host name", false},
      {"http://127.0.0.1#x:" + port + "/x", "invalid character \"#\" in host name", false},
      {"http://127.0.0.1:99999/x", "invalid port \":99999\" after host", true},
      {"http://127.0.0.1:0/x", "invalid port \":0\" after host", true},
      {"http://127.0.0.1:+" + port + "/x", "invalid port \":+" + port + "\" after host", true},
      {"http://127.0.0.1:" + port + "@evil/x", "invalid port \":" + port + "@evil\" after host",
       false},
      {"http://[::1/x", "missing \"]\" in host", true},
      {"http://[::1]x:" + port + "/x", "unexpected characters after bracketed host", true},
      {"http://[127.0.0.1]:" + port + "/x", "invalid IPv6 host \"127.0.0.1\"", true},
      {"http://[fe80::1%25lo]:" + port + "/x", "invalid IPv6 host \"fe80::1%25lo\"", true},
      {"http://127.0.0.1:" + port + "/x\r\nX-Injected: 1", "invalid control character in URL",
       true},
  };
  for (const Case& c : cases) {
    for (const bool website : {false, true}) {
      // Rows marked false are checked with the printers' profile only. One of them has a host name
      // outside ASCII, which the website's profile may use.
      if (website && !c.Website) continue;
      SCOPED_TRACE(c.URL + (website ? " (website)" : ""));
      const ClientProfile profile = website ? cloudClient() : pooledProfile();
      // Forming the request is tried on its own first, which shows that the URL is refused at that
      // step. httpExchange must then give the same text, beginning with "parse" rather than "Get",
      // because there was never a request to send.
      Result<FormedRequest> formed = formRequest(profile, getRequest(c.URL));
      ASSERT_FALSE(formed.ok());
      EXPECT_EQ(errorText(formed.error()), "parse " + quoteText(c.URL) + ": " + c.Cause);
      Result<HttpResponse> got = httpExchange(profile, getRequest(c.URL));
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(errorText(got.error()), errorText(formed.error()));
    }
  }
  EXPECT_EQ(raw.connectionCount(), 0);
}

// The website's origin may be an international name: it goes out the standard way, as IDNA.
// Printer names stay ASCII. The name is resolved through the test seam's Resolve entries, so no
// lookup leaves this machine.
TEST(HttpExchange, InternationalWebsiteNameGoesOutAsIDNA) {
  struct Seen {
    std::mutex Mutex;
    std::string Host;
  } seen;
  FakeServer fake;
  fake.Http.Get("/api/printers/bridge",
                [&seen](const httplib::Request& req, httplib::Response& res) {
                  const std::lock_guard<std::mutex> lock(seen.Mutex);
                  seen.Host = req.get_header_value("Host");
                  res.set_content("{\"jobs\":[]}", "application/json");
                });
  ASSERT_TRUE(fake.start());
  const std::string port = std::to_string(fake.Port);
  // The entry has the form host:port:address and uses the ASCII name. It takes effect only if the
  // name was converted before the lookup, so a name passed on as UTF-8 would not reach the fake
  // server.
  const ScopedHttpTestSeam seam({.Resolve = {"xn--caf-dma.example:" + port + ":127.0.0.1"}});
  const ClientProfile website = cloudClient();
  const std::string url = "http://caf\xC3\xA9.example:" + port + "/api/printers/bridge";
  Result<HttpResponse> got = httpExchange(website, getRequest(url));
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().Body, "{\"jobs\":[]}");
  {
    const std::lock_guard<std::mutex> lock(seen.Mutex);
    // The Host header must carry the converted name too, with the port, as 80 is not the port in
    // use.
    EXPECT_EQ(seen.Host, "xn--caf-dma.example:" + port);
  }

  // The same URL, with the resolve entry still in place, is refused under the printers' profile:
  // the host rule belongs to the profile and not to the name.
  Result<HttpResponse> refused = httpExchange(pooledProfile(), getRequest(url));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errorText(refused.error()),
            "parse " + quoteText(url) + ": invalid character \"\xC3\xA9\" in host name");
}

// A URL with another scheme, or with none, makes a request, but one that nothing can send: that
// is a failure of the exchange, which callers report as the link's.
TEST(HttpExchange, URLWithoutAnHTTPSchemeFormsButCannotBeSent) {
  RawServer raw;
  raw.Serve = answerEveryRequest(httpAnswer(200, "{}"));
  ASSERT_TRUE(raw.start());
  const std::string at = "127.0.0.1:" + std::to_string(raw.Port);
  struct Case {
    std::string URL;
    std::string Cause;
  };
  const Case cases[] = {
      {"ftp://" + at + "/x", "unsupported protocol scheme \"ftp\""},
      {"FILE:///etc/passwd", "unsupported protocol scheme \"file\""},
      {at + "/x", "unsupported protocol scheme \"\""},
      {"site.example/api/printers/bridge", "unsupported protocol scheme \"\""},
      {"site.example:8443/api/printers/bridge", "unsupported protocol scheme \"site.example\""},
  };
  for (const Case& c : cases) {
    for (const ClientProfile& profile : {cloudClient(), pooledProfile()}) {
      SCOPED_TRACE(c.URL);
      // The two steps are called separately to show where the failure falls: forming succeeds, and
      // sending fails with an error that starts with "Get".
      Result<FormedRequest> formed = formRequest(profile, getRequest(c.URL));
      ASSERT_TRUE(formed.ok()) << errorText(formed.error());
      Result<HttpResponse> got = sendRequest(profile, formed.value());
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(errorText(got.error()), "Get " + quoteText(c.URL) + ": " + c.Cause);
    }
  }
  EXPECT_EQ(raw.connectionCount(), 0);
}

// Each handle keeps the URL it parsed last: a request to another URL, or after one that could
// not be parsed, must still go exactly where its own URL says.
TEST(HttpExchange, EachRequestGoesToItsOwnURL) {
  struct Seen {
    std::mutex Mutex;
    std::vector<std::string> Targets;
  } seen;
  FakeServer first, second;
  for (FakeServer* fake : {&first, &second}) {
    const std::string name = fake == &first ? "first" : "second";
    fake->Http.Get(R"(/(\w+))", [&seen, name](const httplib::Request& req, httplib::Response& res) {
      const std::lock_guard<std::mutex> lock(seen.Mutex);
      seen.Targets.push_back(name + " " + req.path);
      res.set_content("{}", "application/json");
    });
    ASSERT_TRUE(fake->start());
  }
  const std::string a = first.baseURL() + "/a";
  const std::string b = second.baseURL() + "/b";
  const std::string c = first.baseURL() + "/c";
  const std::string upperA = "HTTP" + a.substr(4);   // the same target, another text
  const std::string bad = first.baseURL() + "/d e";  // refused by libcurl's parser
  const std::string badHost = "http://127.0.0.1\\@evil:" + std::to_string(first.Port) + "/a";
  // Each URL formed afresh, and formed once and used again (as the requests of one poll are).
  FormedURLs formed;
  for (FormedURLs* urls : {static_cast<FormedURLs*>(nullptr), &formed}) {
    for (const ClientProfile& profile : {pooledProfile(), ownConnectionProfile()}) {
      for (const std::string& url :
           {a, a, b, a, c, c, bad, c, bad, bad, b, badHost, b, upperA, a}) {
        SCOPED_TRACE(url + (urls != nullptr ? ", formed once" : ""));
        Result<HttpResponse> got = httpExchange(profile, getRequest(url), urls);
        if (url == bad || url == badHost) {
          ASSERT_FALSE(got.ok());
          EXPECT_EQ(errorText(got.error()).rfind("parse " + quoteText(url) + ": ", 0), 0u)
              << errorText(got.error());
        } else {
          ASSERT_TRUE(got.ok()) << errorText(got.error());
          EXPECT_EQ(got.value().Status, 200);
        }
      }
    }
  }
  // Only the URLs that could be formed are kept, each once.
  EXPECT_EQ(formed.ByText.size(), 4u);
  for (const std::string& url : {bad, badHost}) EXPECT_EQ(formed.ByText.count(url), 0u) << url;
  const std::vector<std::string> once = {"first /a",  "first /a", "second /b", "first /a",
                                         "first /c",  "first /c", "first /c",  "second /b",
                                         "second /b", "first /a", "first /a"};
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) want.insert(want.end(), once.begin(), once.end());
  const std::lock_guard<std::mutex> lock(seen.Mutex);
  EXPECT_EQ(seen.Targets, want);
}

// A URL formed under one host policy is never taken for a request under another, and the URLs
// of a round stop being kept past kMostFormedURLs (a poll answer may name thousands).
TEST(HttpExchange, FormedURLsKeepEachPolicyApartAndAreBounded) {
  RawServer raw;
  raw.Serve = answerEveryRequest(httpAnswer(200, "{}"));
  ASSERT_TRUE(raw.start());
  FormedURLs formed;
  for (std::size_t i = 0; i < kMostFormedURLs + 20; ++i) {
    SCOPED_TRACE(i);
    Result<HttpResponse> got =
        httpExchange(pooledProfile(), getRequest(raw.baseURL() + "/" + std::to_string(i)), &formed);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
  }
  EXPECT_EQ(formed.ByText.size(), kMostFormedURLs);
  EXPECT_EQ(raw.recorded().size(), kMostFormedURLs + 20);

  RawServer six;
  six.Host = "::1";
  six.Serve = answerEveryRequest(httpAnswer(200, "{}"));
  if (!six.start()) GTEST_SKIP() << "no IPv6 loopback address here";
  // As printer URLs are formed, unbracketed; the website's rule refuses such a host.
  const std::string url = "http://::1:" + std::to_string(six.Port) + "/x";
  FormedURLs both;
  Result<HttpResponse> printer = httpExchange(pooledProfile(), getRequest(url), &both);
  ASSERT_TRUE(printer.ok()) << errorText(printer.error());
  ClientProfile website = ownConnectionProfile();
  website.Hosts = HostPolicy::Website;
  Result<HttpResponse> refused = httpExchange(website, getRequest(url), &both);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errorText(refused.error()).rfind("parse " + quoteText(url) + ": ", 0), 0u)
      << errorText(refused.error());
  EXPECT_EQ(six.recorded().size(), 1u);
}

TEST(HttpExchange, UnbracketedIPv6HostGoesOnTheWireBracketed) {
  struct Seen {
    std::mutex Mutex;
    std::vector<std::string> Hosts;
  } seen;
  FakeServer fake;
  fake.Host = "::1";
  fake.Http.Get("/printer/info", [&seen](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard<std::mutex> lock(seen.Mutex);
    seen.Hosts.push_back(req.get_header_value("Host"));
    res.set_content("{}", "application/json");
  });
  if (!fake.start()) GTEST_SKIP() << "no IPv6 loopback address here";
  const std::string port = std::to_string(fake.Port);
  // Three spellings of one address. Without brackets the part after the last colon is taken as the
  // port, so "::1:" followed by the port must lead to the same host as "[::1]:" with that port.
  for (const std::string& url :
       {"http://::1:" + port + "/printer/info", "http://[::1]:" + port + "/printer/info",
        "http://0:0:0:0:0:0:0:1:" + port + "/printer/info"}) {
    SCOPED_TRACE(url);
    Result<HttpResponse> got = httpExchange(pooledProfile(), getRequest(url));
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().Status, 200);
  }
  {
    const std::lock_guard<std::mutex> lock(seen.Mutex);
    ASSERT_EQ(seen.Hosts.size(), 3u);
    EXPECT_EQ(seen.Hosts[0], "[::1]:" + port);
    EXPECT_EQ(seen.Hosts[1], "[::1]:" + port);
    EXPECT_EQ(seen.Hosts[2], "[::1]:" + port);  // the address in its shortest form
  }
  // From here on nothing listens on the port, so the request below must fail and its error text
  // can be looked at.
  fake.stop();

  // Errors keep the URL as it was given.
  const std::string url = "http://::1:" + port + "/printer/info";
  Result<HttpResponse> got = httpExchange(pooledProfile(), getRequest(url));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(errorText(got.error()).rfind("Get \"" + url + "\": ", 0), 0u) << errorText(got.error());
}

// Counts connections rather than timing anything: three requests one after another need a single
// connection when it is kept, and three when each request opens its own.
TEST(HttpExchange, PrinterProfileReusesOneConnectionWebsiteProfileNever) {
  struct Case {
    const char* Name;
    ClientProfile Profile;
    int Connections;
  };
  const Case cases[] = {{"printer", printerClient(), 1}, {"website", cloudClient(), 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new server for each profile starts the count at 0 and has no connection left over from the
    // profile before it.
    RawServer raw;
    raw.Serve = answerEveryRequest(httpAnswer(200, "{\"result\":{}}"));
    ASSERT_TRUE(raw.start());
    for (int i = 0; i < 3; ++i) {
      Result<HttpResponse> got = httpExchange(c.Profile, getRequest(raw.baseURL() + "/status"));
      ASSERT_TRUE(got.ok()) << errorText(got.error());
      EXPECT_EQ(got.value().Body, "{\"result\":{}}");
    }
    const std::vector<std::string> requests = raw.recorded();
    ASSERT_EQ(requests.size(), 3u);
    for (const std::string& request : requests) {
      EXPECT_EQ(request.rfind("GET /status HTTP/1.1\r\n", 0), 0u) << request;
    }
    EXPECT_EQ(raw.connectionCount(), c.Connections);
  }
}

TEST(HttpExchange, GzipIsAskedForAndDecodedAndTheCapCountsDecodedBytes) {
  std::string decoded;
  // Runs until the text has at least 5 << 19 = 2,621,440 bytes, about 2.5 MiB. That lies between
  // the two caps used below, so 1 MiB cuts it and 4 MiB lets it through whole.
  for (int i = 0; decoded.size() < (5u << 19); ++i) {
    decoded += "{\"line\":" + std::to_string(i) + ",\"state\":\"printing\"}\n";
  }
  std::string compressed;
  httplib::detail::gzip_compressor compressor;
  // The third argument marks this as the last piece, so the compressor writes the end of the gzip
  // stream. Without that the client would get an unfinished stream.
  ASSERT_TRUE(compressor.compress(decoded.data(), decoded.size(), true,
                                  [&compressed](const char* data, std::size_t size) {
                                    compressed.append(data, size);
                                    return true;
                                  }));
  ASSERT_LT(compressed.size(), 1u << 20);  // so a cap on the wire bytes would not cut it

  RawServer raw;
  // The Content-Length in this answer counts the compressed bytes, so it is well below the size of
  // the body the client ends up with.
  raw.Serve = answerEveryRequest(httpAnswer(200, compressed, "Content-Encoding: gzip\r\n"));
  ASSERT_TRUE(raw.start());
  struct Case {
    const char* Name;
    std::size_t Cap;
  };
  for (const Case c : {Case{"cut at 1 MiB", 1u << 20}, Case{"whole", 4u << 20}}) {
    SCOPED_TRACE(c.Name);
    Result<HttpResponse> got =
        httpExchange(pooledProfile(), getRequest(raw.baseURL() + "/status", c.Cap));
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_FALSE(got.value().BodyError);
    // With the 1 MiB cap exactly 1,048,576 decoded bytes are kept, although fewer bytes than that
    // came over the wire. A cap on the wire bytes would have let the whole text through.
    EXPECT_EQ(got.value().Body.size(), std::min(c.Cap, decoded.size()));
    EXPECT_TRUE(got.value().Body == decoded.substr(0, c.Cap));
  }
  const std::vector<std::string> requests = raw.recorded();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(lowerHead(requests.front()).find("\r\naccept-encoding: gzip\r\n"), std::string::npos);
}

// Where the proxy variables send a request. The printers' profile honours HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY, also the upper-case forms libcurl by itself would ignore, but never
// for loopback; the website's profile ignores every variable, libcurl's own ALL_PROXY included.
// The website's name reaches the fake through the test seam, so that going direct is seen to be
// the profile's choice and not loopback's, and no lookup leaves this machine.
TEST(HttpExchange, ProxyFromTheEnvironment) {
  RawServer proxy;
  proxy.Serve = [](RawServer& server, int socket) {
    for (int served = 0; served < 20; ++served) {
      std::string request = readRequest(server, socket);
      if (request.empty()) return;
      // Found out before the request is moved into the record on the next line, as its text cannot
      // be relied on after that.
      const bool tunnel = request.rfind("CONNECT ", 0) == 0;
      server.record(std::move(request));
      if (tunnel) {  // refused: this fake forwards nothing
        sendText(socket, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      if (!sendText(socket, httpAnswer(200, "{\"via\":\"proxy\"}"))) return;
    }
  };
  ASSERT_TRUE(proxy.start());
  RawServer lowerProxy;
  lowerProxy.Serve = answerEveryRequest(httpAnswer(200, "{\"via\":\"lower\"}"));
  ASSERT_TRUE(lowerProxy.start());
  RawServer peer;
  peer.Serve = answerEveryRequest(httpAnswer(200, "{\"via\":\"direct\"}"));
  ASSERT_TRUE(peer.start());
  const std::string port = std::to_string(peer.Port);
  // Nothing here resolves printer.local, so an answer for this URL shows that the proxy was given
  // the name and the client did not look it up itself.
  const std::string named = "http://printer.local:7125/printer/objects/query?webhooks";

  using Variables = std::vector<std::pair<const char*, std::string>>;
  struct Case {
    const char* Name;
    bool Website;  // the website's profile, else the printers'
    Variables Environment;
    std::string URL;
    std::string Via;       // whose answer comes back; empty: none
    std::string ProxySaw;  // the request line the proxy got, if it got one
  };
  // Each row tells two things: whose answer came back and what the proxy was asked. A plain http
  // request reaches a proxy with the full URL in its request line. An https one first asks for a
  // tunnel with CONNECT, which this fake refuses, so that row expects no answer but still expects
  // the CONNECT line.
  const Case cases[] = {
      {"HTTP_PROXY, named printer", false,
       Variables{{"HTTP_PROXY", proxy.baseURL()}, {"NO_PROXY", "other.local"}}, named, "proxy",
       "GET " + named + " HTTP/1.1\r\n"},
      {"HTTPS_PROXY tunnels to the printer", false, Variables{{"HTTPS_PROXY", proxy.baseURL()}},
       "https://printer.local:7125/printer/info", "", "CONNECT printer.local:7125 HTTP/1.1\r\n"},
      {"lower-case wins", false,
       Variables{{"HTTP_PROXY", proxy.baseURL()}, {"http_proxy", lowerProxy.baseURL()}}, named,
       "lower", ""},
      {"localhost", false, Variables{{"HTTP_PROXY", proxy.baseURL()}},
       "http://localhost:" + port + "/x", "direct", ""},
      {"127.0.0.1", false, Variables{{"HTTP_PROXY", proxy.baseURL()}},
       "http://127.0.0.1:" + port + "/y", "direct", ""},
      {"website", true,
       Variables{{"http_proxy", proxy.baseURL()},
                 {"HTTP_PROXY", proxy.baseURL()},
                 {"https_proxy", proxy.baseURL()},
                 {"HTTPS_PROXY", proxy.baseURL()},
                 {"all_proxy", proxy.baseURL()},
                 {"ALL_PROXY", proxy.baseURL()}},
       "http://website.example:" + port + "/api/printers/bridge", "direct", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Made anew for each row, so one row's variables are gone before the next begins. Clearing
    // first removes any proxy settings of the machine that runs the test.
    ScopedEnvironment environment;
    environment.clearProxies();
    for (const auto& [name, value] : c.Environment) environment.set(name, value);
    // Only for the website: the printers' pooled handle would keep the entry past this test.
    const ScopedHttpTestSeam seam(
        c.Website ? HttpTestSeam{.Resolve = {"website.example:" + port + ":127.0.0.1"}}
                  : HttpTestSeam{});
    // The three servers are shared by all rows and their records only grow, so each row compares
    // against the counts taken just before its request.
    const std::size_t proxied = proxy.recorded().size();
    const std::size_t lowered = lowerProxy.recorded().size();
    HttpRequest request = getRequest(c.URL);
    request.Headers = {{"X-Api-Key", "key"}};
    Result<HttpResponse> got = httpExchange(c.Website ? cloudClient() : printerClient(), request);
    if (c.Via.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << errorText(got.error());
      EXPECT_EQ(got.value().Body, "{\"via\":\"" + c.Via + "\"}");
    }
    EXPECT_EQ(lowerProxy.recorded().size(), lowered + (c.Via == "lower" ? 1 : 0));
    const std::vector<std::string> requests = proxy.recorded();
    // An ASSERT, because the last entry is read right below. Where ProxySaw is empty it also
    // proves that the proxy was not contacted with any request at all.
    ASSERT_EQ(requests.size(), proxied + (c.ProxySaw.empty() ? 0 : 1));
    if (!c.ProxySaw.empty()) {
      EXPECT_EQ(requests.back().rfind(c.ProxySaw, 0), 0u) << requests.back();
      if (c.Via == "proxy") {  // the proxy gets the whole request, key and all
        EXPECT_NE(requests.back().find("\r\nX-Api-Key: key\r\n"), std::string::npos)
            << requests.back();
      }
    }
  }
}

// Within one round of requests (a poll's, through FormedURLs) the environment is asked once per
// URL where its requests go; the next round asks it again.
TEST(HttpExchange, ProxyChoiceIsMadeOncePerURLInARound) {
  RawServer proxy;
  proxy.Serve = answerEveryRequest(httpAnswer(200, "{\"via\":\"proxy\"}"));
  ASSERT_TRUE(proxy.start());
  RawServer peer;
  peer.Serve = answerEveryRequest(httpAnswer(200, "{\"via\":\"direct\"}"));
  ASSERT_TRUE(peer.start());
  const std::string port = std::to_string(peer.Port);
  const std::string url = "http://round.local:" + port + "/printer/objects/query?webhooks";
  // The name is found through the seam, so that going direct asks no name server. (The printers'
  // handle keeps the entry: the name is this test's own.)
  const ScopedHttpTestSeam seam(HttpTestSeam{.Resolve = {"round.local:" + port + ":127.0.0.1"}});
  ScopedEnvironment environment;
  environment.clearProxies();
  environment.set("HTTP_PROXY", proxy.baseURL());
  FormedURLs round;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Result<HttpResponse> got = httpExchange(printerClient(), getRequest(url), &round);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().Body, "{\"via\":\"proxy\"}");
    environment.set("NO_PROXY", "round.local");  // seen from the next round on
  }
  FormedURLs next;
  Result<HttpResponse> got = httpExchange(printerClient(), getRequest(url), &next);
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().Body, "{\"via\":\"direct\"}");
  EXPECT_EQ(proxy.recorded().size(), 2u);
}

// Each failing row differs from the passing one in the trust given, the signer or the name. Both
// real profiles are run, so that neither can have verification switched off unnoticed.
TEST(HttpExchange, TlsCertificatesAreVerifiedAgainstTrustAndName) {
  const TlsCredential authority = makeCredential("Quorvel Test CA", "", true, nullptr);
  const TlsCredential good =
      makeCredential("127.0.0.1", "IP:127.0.0.1,DNS:localhost", false, &authority);
  // Signed by the same authority as the good one, so when that authority is trusted only the name
  // can be the reason for refusing it.
  const TlsCredential otherName =
      makeCredential("printer.example", "DNS:printer.example", false, &authority);
  // Carries the right address but is signed with its own key. Handing in the test CA must not help
  // it, since the CA did not sign it.
  const TlsCredential selfSigned = makeCredential("127.0.0.1", "IP:127.0.0.1", false, nullptr);
  ASSERT_TRUE(authority.ok() && good.ok() && otherName.ok() && selfSigned.ok());
  const std::string caFile = ::testing::TempDir() + "quorvel-http-test-ca.pem";
  ASSERT_TRUE(writeCertificatePEM(authority, caFile));

  struct Case {
    const char* Name;
    const TlsCredential* Identity;
    bool TrustTestCA;
    bool Passes;
  };
  const Case cases[] = {
      {"test CA handed in", &good, true, true},
      {"test CA not handed in", &good, false, false},
      {"self-signed", &selfSigned, false, false},
      {"self-signed, test CA handed in", &selfSigned, true, false},
      {"another name", &otherName, true, false},
  };
  struct Profile {
    const char* Name;
    ClientProfile Value;
  };
  for (const Profile& profile :
       {Profile{"website", cloudClient()}, Profile{"printer", printerClient()}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(profile.Name) + ": " + c.Name);
      // A new server for each row forces a new handshake, so no row can pass or fail on a
      // connection that an earlier row opened under other trust settings.
      TlsFakeServer fake(*c.Identity);
      fake.Http.Get("/status", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"secure\":true}", "application/json");
      });
      ASSERT_TRUE(fake.start());
      // The extra CA holds only until the end of this pass, so a row that does not hand it in
      // cannot profit from an earlier row that did.
      const ScopedHttpTestSeam seam(c.TrustTestCA ? HttpTestSeam{.ExtraCAFile = caFile}
                                                  : HttpTestSeam{});
      HttpRequest request = getRequest(fake.baseURL() + "/status");
      request.Deadline = std::chrono::steady_clock::now() + 10s;
      Result<HttpResponse> got = httpExchange(profile.Value, request);
      ASSERT_EQ(got.ok(), c.Passes) << (got.ok() ? "" : errorText(got.error()));
      if (got.ok()) {
        EXPECT_EQ(got.value().Body, "{\"secure\":true}");
      } else {
        EXPECT_EQ(errorText(got.error()).rfind("Get \"" + request.URL + "\": ", 0), 0u)
            << errorText(got.error());
        // The cause must be TLS, which tells a refused certificate apart from a server that could
        // not be reached or did not answer in time.
        EXPECT_EQ(networkCause(got.error()), NetworkCause::TLS) << errorText(got.error());
      }
    }
  }
  std::remove(caFile.c_str());
}

// Whatever one request ends with, the next one on the same profile starts clean: a long-lived
// transfer handle must carry nothing over that could refuse or misdirect it. The printer profile
// keeps its pooled connection to a printer that answers across the failure. Each way names its
// cause, which is what callers choose by: libcurl's words for it differ between its versions.
TEST(HttpExchange, EveryWayARequestEndsLeavesTheNextOneWorking) {
  RawServer closed;
  ASSERT_TRUE(closed.start());
  closed.stop();  // nothing listens on its port any more
  RawServer silent;
  silent.Serve = [](RawServer& server, int) { holdSilent(server, 10s); };
  ASSERT_TRUE(silent.start());
  RawServer notHTTP;
  // Answers with a line that is no HTTP status line and then closes. The client must report a
  // failure, but one with no named cause.
  notHTTP.Serve = [](RawServer& server, int socket) {
    readRequest(server, socket);
    sendText(socket, "SSH-2.0-OpenSSH_9.2\r\n");
  };
  ASSERT_TRUE(notHTTP.start());
  RawServer redirect;
  redirect.Serve = answerEveryRequest(httpAnswer(302, "", "Location: /login\r\n"));
  ASSERT_TRUE(redirect.start());
  RawServer large;
  // 64 * 1024 = 65,536 bytes, used twice in the table: a cap of 100 cuts the body, and a cap of
  // exactly 65,536 lets it through as a complete answer.
  large.Serve = answerEveryRequest(httpAnswer(200, std::string(64 * 1024, 'x')));
  ASSERT_TRUE(large.start());
  RawServer brokenOff;
  brokenOff.Serve = [](RawServer& server, int socket) {
    if (readRequest(server, socket).empty()) return;
    sendText(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
  };
  ASSERT_TRUE(brokenOff.start());
  const TlsCredential selfSigned = makeCredential("127.0.0.1", "IP:127.0.0.1", false, nullptr);
  ASSERT_TRUE(selfSigned.ok());
  TlsFakeServer untrusted(selfSigned);
  untrusted.Http.Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(untrusted.start());

  // A label of 64 characters is refused by the resolver at once, without asking any server.
  const std::string unresolvable = "http://" + std::string(64, 'q') + ".local:7125/x";
  struct Case {
    const char* Name;
    HttpRequest Request;
    bool Answered;  // an answer comes back (the body cap ends the transfer, but is no failure)
    NetworkCause Want;
  };
  HttpRequest deadline = getRequest(silent.baseURL() + "/x");
  // The value set here only marks the row as one with a deadline. It would have passed by the time
  // the row is run, so the loop sets a new one.
  deadline.Deadline = std::chrono::steady_clock::now() + 300ms;
  // Aimed at a server that works, so the refusal can only be due to the header.
  HttpRequest badHeader = getRequest(large.baseURL() + "/x");
  badHeader.Headers = {{"X-Api-Key", "key\nX-Injected: 1"}};
  const Case cases[] = {
      {"name that does not resolve", getRequest(unresolvable), false,
       NetworkCause::CouldNotResolveHost},
      {"refused connection", getRequest(closed.baseURL() + "/x"), false,
       NetworkCause::CouldNotConnect},
      {"deadline", deadline, false, NetworkCause::TimedOut},
      {"TLS failure", getRequest(untrusted.baseURL() + "/x"), false, NetworkCause::TLS},
      {"refused redirect", getRequest(redirect.baseURL() + "/x"), false,
       NetworkCause::RedirectRefused},
      {"body cap reached", getRequest(large.baseURL() + "/x", 100), true, NetworkCause::TooLarge},
      {"body exactly at the cap", getRequest(large.baseURL() + "/x", 64 * 1024), true,
       NetworkCause::None},
      {"body cut midway", getRequest(brokenOff.baseURL() + "/x"), true, NetworkCause::Partial},
      {"refused header value", badHeader, false, NetworkCause::None},
      {"answer that is not HTTP", getRequest(notHTTP.baseURL() + "/x"), false, NetworkCause::None},
  };
  struct Profile {
    const char* Name;
    ClientProfile Value;
    bool Pooled;
  };
  const Profile profiles[] = {{"website", ownConnectionProfile(), false},
                              {"printer", pooledProfile(), true}};
  for (const Profile& profile : profiles) {
    // Each pass sends one good request, then the one that ends in the row's way, then two good
    // ones. The first shows that the profile worked beforehand and gives the pool a connection to
    // keep.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(profile.Name) + ": " + c.Name);
      // New for each row, so its connections are counted from 0: the first request and the two
      // after it make 3 when each opens its own, and 1 when the first one's is still in the pool.
      RawServer good;
      good.Serve = answerEveryRequest(httpAnswer(200, "{\"ok\":true}"));
      ASSERT_TRUE(good.start());
      Result<HttpResponse> before = httpExchange(profile.Value, getRequest(good.baseURL() + "/a"));
      ASSERT_TRUE(before.ok()) << errorText(before.error());

      HttpRequest request = c.Request;
      // Renewed right before use. The silent server answers nothing, so the 300 ms have to pass in
      // full and must not have run out during earlier rows.
      if (request.Deadline) request.Deadline = std::chrono::steady_clock::now() + 300ms;
      Result<HttpResponse> failed = httpExchange(profile.Value, request);
      EXPECT_EQ(failed.ok(), c.Answered) << (failed.ok() ? "" : errorText(failed.error()));
      // Both checks are needed: a refused header and a complete answer share the cause None, and
      // only ok() tells them apart.
      EXPECT_EQ(outcomeCause(failed), c.Want) << (failed.ok() ? "" : errorText(failed.error()));

      // Twice: a handle that is left broken fails the first request after, or the one after it.
      for (int i = 0; i < 2; ++i) {
        Result<HttpResponse> after = httpExchange(profile.Value, getRequest(good.baseURL() + "/b"));
        ASSERT_TRUE(after.ok()) << errorText(after.error());
        EXPECT_EQ(after.value().Status, 200);
        EXPECT_EQ(after.value().Body, "{\"ok\":true}");
      }
      // The pool still holds the answering printer's connection; the website never reuses one.
      EXPECT_EQ(good.connectionCount(), profile.Pooled ? 1 : 3);
    }
  }
}

// The printers' handle keeps its set-up from one plain GET to the next, the website's from one
// report to the next, and each changes only what differs; a failure, and any other kind of
// request, sets it up afresh. Either way each request
// goes out byte for byte as it does on a handle set up for it alone: nothing of the request
// before it (a key, a body, a method) comes along, and the website's requests take nothing of
// the printers' profile. Each website request opens a connection of its own.
TEST(HttpExchange, EachRequestCarriesNothingOfTheOneBefore) {
  RawServer raw;
  raw.Serve = answerEveryRequest(httpAnswer(200, "{}"));
  ASSERT_TRUE(raw.start());
  RawServer closed;
  ASSERT_TRUE(closed.start());
  closed.stop();  // nothing listens on its port any more

  struct Step {
    const char* Name;
    bool Website;
    HttpMethod Method;
    std::string Path;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
  };
  const std::vector<std::pair<std::string, std::string>> report = {
      {"Authorization", "Bearer d.s"}, {"Content-Type", "application/json"}};
  const std::vector<Step> steps = {
      {"key", false, HttpMethod::Get, "/a", {{"X-Api-Key", "first"}}, ""},
      {"no key", false, HttpMethod::Get, "/a", {}, ""},
      {"another key", false, HttpMethod::Get, "/b", {{"X-Api-Key", "second"}}, ""},
      {"the same key again", false, HttpMethod::Get, "/b", {{"X-Api-Key", "second"}}, ""},
      {"post on the printers' profile",
       false,
       HttpMethod::Post,
       "/c",
       {{"Content-Type", "application/json"}},
       "{\"x\":1}"},
      {"get after the post", false, HttpMethod::Get, "/c", {}, ""},
      {"website", true, HttpMethod::Get, "/w", {{"Authorization", "Bearer d.s"}}, ""},
      {"key after the website", false, HttpMethod::Get, "/a", {{"X-Api-Key", "third"}}, ""},
      {"report", true, HttpMethod::Post, "/w", report, "{\"jobId\":\"1\"}"},
      {"another report", true, HttpMethod::Post, "/w", report, "{\"jobId\":\"22\"}"},
      {"report without a content type",
       true,
       HttpMethod::Post,
       "/w",
       {{"Authorization", "Bearer d.s"}},
       "{}"},
      {"poll after the reports",
       true,
       HttpMethod::Get,
       "/w",
       {{"Authorization", "Bearer e.t"}},
       ""},
      {"report after the poll", true, HttpMethod::Post, "/w", report, "{\"jobId\":\"3\"}"},
  };
  const auto send = [&raw](const Step& step) {
    HttpRequest request = getRequest(raw.baseURL() + step.Path);
    request.Method = step.Method;
    request.Headers = step.Headers;
    request.Body = step.Body;
    return httpExchange(step.Website ? ownConnectionProfile() : pooledProfile(), request);
  };
  const auto lastRecorded = [&raw]() {
    const std::vector<std::string> requests = raw.recorded();
    return requests.empty() ? std::string() : requests.back();
  };

  // Each request as it goes out on a handle set up for it alone: a failed request before it
  // resets the handles.
  std::vector<std::string> alone;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string("alone: ") + step.Name);
    EXPECT_FALSE(httpExchange(pooledProfile(), getRequest(closed.baseURL() + "/x")).ok());
    EXPECT_FALSE(httpExchange(ownConnectionProfile(), getRequest(closed.baseURL() + "/x")).ok());
    Result<HttpResponse> got = send(step);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    alone.push_back(lastRecorded());
  }
  // The same requests one after another, twice over.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(std::string("in a row: ") + steps[i].Name);
      Result<HttpResponse> got = send(steps[i]);
      ASSERT_TRUE(got.ok()) << errorText(got.error());
      const std::string sent = lastRecorded();
      EXPECT_EQ(sent, alone[i]);
      const std::string head = lowerHead(sent);
      EXPECT_EQ(head.find("x-api-key: ") != std::string::npos,
                !steps[i].Headers.empty() && steps[i].Headers[0].first == "X-Api-Key")
          << head;
      EXPECT_EQ(head.find("content-length: ") != std::string::npos, !steps[i].Body.empty()) << head;
      EXPECT_EQ(head.find("accept-encoding: ") != std::string::npos, !steps[i].Website) << head;
    }
  }
  // The printers' requests share one connection; every website request had one of its own.
  const auto websiteSteps =
      std::count_if(steps.begin(), steps.end(), [](const Step& step) { return step.Website; });
  EXPECT_EQ(raw.connectionCount(), 1 + 3 * websiteSteps);
  EXPECT_NE(alone[0].find("\r\nX-Api-Key: first\r\n"), std::string::npos) << alone[0];
  EXPECT_EQ(alone[4].rfind("POST /c HTTP/1.1\r\n", 0), 0u) << alone[4];
  EXPECT_EQ(alone[5].rfind("GET /c HTTP/1.1\r\n", 0), 0u) << alone[5];
}

// Names that do not resolve cannot be staged here without asking a name server (the over-long
// label above is refused before any is asked, but only by the host's resolver), and neither can
// a proxy's: the table from libcurl's result codes is checked on its own. The codes are given by
// their numbers in libcurl-errors(3), fixed by libcurl's ABI, because the HTTP layer lends
// libcurl's headers to no one.
TEST(HttpExchange, LibcurlResultCodesNameTheirCause) {
  struct Case {
    const char* Name;
    int Code;
    NetworkCause Want;
  };
  // Codes that leave the reason open, such as 23, 52 and 56, give None instead of a guess, and so
  // does a number the table does not know, 1000. Three different TLS codes, 35, 58 and 60, and the
  // CA file code 77 all lead to the one cause TLS.
  const Case cases[] = {
      {"CURLE_OK", 0, NetworkCause::None},
      {"CURLE_COULDNT_RESOLVE_PROXY", 5, NetworkCause::CouldNotResolveProxy},
      {"CURLE_COULDNT_RESOLVE_HOST", 6, NetworkCause::CouldNotResolveHost},
      {"CURLE_COULDNT_CONNECT", 7, NetworkCause::CouldNotConnect},
      {"CURLE_PARTIAL_FILE", 18, NetworkCause::Partial},
      {"CURLE_WRITE_ERROR", 23, NetworkCause::None},
      {"CURLE_OPERATION_TIMEDOUT", 28, NetworkCause::TimedOut},
      {"CURLE_SSL_CONNECT_ERROR", 35, NetworkCause::TLS},
      {"CURLE_GOT_NOTHING", 52, NetworkCause::None},
      {"CURLE_RECV_ERROR", 56, NetworkCause::None},
      {"CURLE_SSL_CERTPROBLEM", 58, NetworkCause::TLS},
      {"CURLE_PEER_FAILED_VERIFICATION", 60, NetworkCause::TLS},
      {"CURLE_SSL_CACERT_BADFILE", 77, NetworkCause::TLS},
      {"a code from a later libcurl", 1000, NetworkCause::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(networkCauseOfCurlCode(c.Code), c.Want);
  }
}
