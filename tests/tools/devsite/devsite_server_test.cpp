// The running devsite on loopback: the bridge's exchanges with the website and the printers.
#include "devsite/devsite_server.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "fakes/fake_server.h"
#include "fakes/json_document.h"

namespace {

using std::chrono::milliseconds;

constexpr const char* kJSON = "application/json";

// Gives an empty Json when no answer came or its body does not parse. The parse failure is
// recorded with EXPECT, since a fatal assertion cannot be used in a function that returns a value.
Json jsonOf(const httplib::Result& answer) {
  if (!answer) return Json();
  Result<Json> body = parseJsonDocument(answer->body);
  EXPECT_TRUE(body.ok()) << answer->body;
  return body.ok() ? body.value() : Json();
}

// Port 0 lets the system pick a free port, which the tests read back from the running devsite. The
// hold is short enough for a quick test but long enough to measure, and the fixed code can be
// typed into claims.
DevsiteOptions testOptions() {
  DevsiteOptions options;
  options.Port = 0;
  options.Hold = milliseconds(150);
  options.Code = "TEST-CODE";
  return options;
}

// The status of an answer, or -1 when none came.
int statusOf(const httplib::Result& answer) { return answer ? answer->status : -1; }

// The credentials are the device id and the device secret joined by a dot, as the claim's answer
// supplies them.
httplib::Headers bearer(const std::string& credentials) {
  return {{"Authorization", "Bearer " + credentials}};
}

}  // namespace

TEST(Devsite, PairsPollsTakesReportsAndDisconnectsOnLoopback) {
  std::ostringstream out;
  const DevsiteOptions options = testOptions();
  Result<std::unique_ptr<Devsite>> started = startDevsite(options, defaultPrinters(options), out);
  ASSERT_TRUE(started.ok()) << errorText(started.error());
  // Only a reference: started owns the devsite and has to live until the end of the test.
  Devsite& devsite = *started.value();
  ASSERT_EQ(devsite.Printers.size(), 2u);
  httplib::Client web("127.0.0.1", devsite.WebsitePort);
  // Far above the 150 ms hold, so a held poll is not cut off, while a server that never answers
  // still ends in a failure.
  web.set_read_timeout(10, 0);

  EXPECT_EQ(statusOf(web.Get("/api/printers/bridge", bearer("dev_x.y"))), 401);
  // The wrong code is refused without using up the right one, which the next claim still redeems.
  EXPECT_EQ(statusOf(web.Post("/api/printers/bridge/claim", R"({"code":"WRONG"})", kJSON)), 400);
  // The code is sent in lower case though the options have TEST-CODE, so the comparison must
  // ignore case.
  const std::string claim =
      R"({"code":"test-code","deviceName":"shop-pc","origin":")" + devsite.Site.BaseURL + "\"}";
  const httplib::Result claimed = web.Post("/api/printers/bridge/claim", claim, kJSON);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->status, 200) << claimed->body;
  const Json identity = jsonOf(claimed);
  const std::string credentials =
      identity["deviceId"].get<std::string>() + "." + identity["deviceSecret"].get<std::string>();
  EXPECT_EQ(identity["quorvelName"], "Demo Print Shop");

  // The poll is held before its answer: never sooner than the hold.
  const auto asked = std::chrono::steady_clock::now();
  const httplib::Result polled = web.Get("/api/printers/bridge", bearer(credentials));
  // The clock was read before the request went out, so the time measured includes the whole hold.
  // There is no upper limit, which keeps a slow computer from failing the test.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, options.Hold);
  ASSERT_TRUE(polled);
  ASSERT_EQ(polled->status, 200);
  const Json jobs = jsonOf(polled)["jobs"];
  // One job for each of the two default printers; the loop below relies on jobs being there, as it
  // would check nothing on an empty list.
  ASSERT_EQ(jobs.size(), 2u);

  // Each job names a simulated printer that answers on loopback as its kind does.
  for (const Json& job : jobs) {
    const Json& printer = job["printer"];
    SCOPED_TRACE(printer.dump());
    EXPECT_EQ(printer["host"], "127.0.0.1");
    httplib::Client device("127.0.0.1", printer["port"].get<int>());
    device.set_read_timeout(10, 0);
    if (printer["kind"] == "octoprint") {
      const std::string key = printer["apiKey"].get<std::string>();
      // Without its key the simulated OctoPrint answers 403; the same request with the key from
      // the job succeeds.
      EXPECT_EQ(statusOf(device.Get("/api/printer?exclude=sd")), 403);
      const httplib::Result state = device.Get("/api/printer?exclude=sd", {{"X-Api-Key", key}});
      ASSERT_TRUE(state);
      EXPECT_EQ(state->status, 200);
      EXPECT_TRUE(jsonOf(state)["state"]["flags"].is_object());
      // The query's exclude=sd must leave that section out of the answer.
      EXPECT_FALSE(jsonOf(state).contains("sd"));
      EXPECT_EQ(statusOf(device.Get("/api/job", {{"X-Api-Key", key}})), 200);
    } else {
      // This kind is asked without a key. The query names six objects, and the status has to hold
      // exactly as many.
      const httplib::Result query = device.Get(
          "/printer/objects/query?webhooks&print_stats&virtual_sdcard&extruder&heater_bed&"
          "display_status");
      ASSERT_TRUE(query);
      EXPECT_EQ(query->status, 200);
      EXPECT_EQ(jsonOf(query)["result"]["status"].size(), 6u);
    }
  }

  // Sent as the bridge would after polling the printer. Its values are looked for twice: on the
  // page as "42%" and "210.5 / 210", and in the console line as "printing, online, 42%".
  const std::string report =
      R"({"jobId":"job-bench-klipper","status":{"id":"bench-klipper","online":true,)"
      R"("state":"printing","fileName":"calibration-cube.gcode","progress":42,"nozzleTemp":210.5,)"
      R"("nozzleTarget":210,"bedTemp":60,"bedTarget":60,"message":null,"source":"klipper"}})";
  EXPECT_EQ(statusOf(web.Post("/api/printers/bridge", bearer(credentials), report, kJSON)), 200);
  const httplib::Result page = web.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<td>42%</td><td>210.5 / 210</td>"), std::string::npos);

  const httplib::Result disconnected =
      web.Post("/disconnect", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(disconnected);
  // 303 makes a browser fetch the page with GET, so reloading it does not send the form again. The
  // client here does not follow redirects unless told to, so the test sees the 303 itself.
  EXPECT_EQ(disconnected->status, 303);
  EXPECT_EQ(disconnected->get_header_value("Location"), "/");
  // Disconnecting ends the old credentials for polls and for reports alike, and the page then
  // offers the pairing code again.
  EXPECT_EQ(statusOf(web.Get("/api/printers/bridge", bearer(credentials))), 401);
  EXPECT_EQ(statusOf(web.Post("/api/printers/bridge", bearer(credentials), report, kJSON)), 401);
  const httplib::Result unpairedPage = web.Get("/");
  ASSERT_TRUE(unpairedPage);
  EXPECT_NE(unpairedPage->body.find("<code class=\"code\">TEST-CODE</code>"), std::string::npos);

  stopDevsite(devsite);
  // Read after the stop, because the devsite writes to out while it serves requests.
  const std::string console = out.str();
  // The list needs one element type, so plain literals are wrapped in std::string to match the
  // joined ones. Each part is searched for by itself; their order is not checked.
  for (const std::string& part :
       {"the stand-in website is at " + devsite.Site.BaseURL + "/",
        std::string("Pairing code: TEST-CODE"),
        "quorvel-bridge pair -url " + devsite.Site.BaseURL + " -code TEST-CODE",
        std::string("paired with \"shop-pc\""),
        std::string("report Bench Klipper (job-bench-klipper): printing, online, 42%"),
        std::string("disconnected device"), std::string("poll refused (401)")}) {
    EXPECT_NE(console.find(part), std::string::npos) << part << "\n" << console;
  }
}

TEST(Devsite, ListsAPrinterWithAHostWithoutSimulatingIt) {
  std::ostringstream out;
  // A printer that already has a host is taken to exist elsewhere: it stays in the site's list
  // with its own host and port, but no simulated device is started for it.
  DevPrinter outside{
      .ID = "far", .Name = "Far", .Kind = "klipper", .Host = "printer.local", .Port = 7125};
  Result<std::unique_ptr<Devsite>> started = startDevsite(testOptions(), {outside}, out);
  ASSERT_TRUE(started.ok()) << errorText(started.error());
  EXPECT_TRUE(started.value()->Printers.empty());
  ASSERT_EQ(started.value()->Site.Printers.size(), 1u);
  EXPECT_EQ(started.value()->Site.Printers[0].Host, "printer.local");
  EXPECT_EQ(started.value()->Site.Printers[0].Port, 7125);
  stopDevsite(*started.value());
  EXPECT_NE(out.str().find("not simulated"), std::string::npos);
}

TEST(Devsite, FailsOnAPortInUseNamingIt) {
  // Holds a loopback port for the whole test, so both attempts below meet a port that is really in
  // use.
  FakeServer taken;
  ASSERT_TRUE(taken.start());
  const std::string port = std::to_string(taken.Port);
  std::ostringstream out;

  DevsiteOptions website = testOptions();
  website.Port = taken.Port;
  Result<std::unique_ptr<Devsite>> got = startDevsite(website, defaultPrinters(website), out);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(errorText(got.error()),
            "website: cannot listen on 127.0.0.1:" + port + " (is the port in use?)");

  // Here the website gets a free port and only the simulated printer collides, so the message has
  // to name the printer by its id.
  DevsiteOptions printer = testOptions();
  printer.KlipperPort = taken.Port;
  got = startDevsite(printer, defaultPrinters(printer), out);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(errorText(got.error()), "printer \"bench-klipper\": cannot listen on 127.0.0.1:" +
                                        port + " (is the port in use?)");
  // Both attempts share out, so this shows that neither announced an address or a pairing code
  // before failing.
  EXPECT_TRUE(out.str().empty());
}

TEST(RandomBytes, GivesTheCountAskedFor) {
  Result<std::string> got = randomBytes(33);
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().size(), 33u);
  Result<std::string> other = randomBytes(33);
  ASSERT_TRUE(other.ok());
  // Two draws of 33 bytes, or 264 bits, are equal by chance only once in 2^264, so equal results
  // would mean that the bytes are not random.
  EXPECT_NE(got.value(), other.value());
}
