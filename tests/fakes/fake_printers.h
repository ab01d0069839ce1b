// Fake Moonraker and OctoPrint servers on loopback: they answer GETs of their API paths with
// canned answers (usually captured from real servers) and record what they were asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/captured_answer.h"
#include "fakes/fake_server.h"

// One answer of a fake printer.
struct CannedAnswer {
  int Status = 200;
  std::string ContentType = "application/json";
  std::string Body{};
  std::string Location{};  // sent as a Location header when not empty
  bool Hang = false;       // never answer (until the fake is destroyed, at most 20 s)
  // Not zero: the status and headers at once, then the body one byte per Trickle, as a printer
  // on a failing link sends it (until the client leaves or the fake is destroyed).
  std::chrono::milliseconds Trickle{};
};

inline CannedAnswer cannedFrom(const CapturedAnswer& captured) {
  return {.Status = captured.Status, .ContentType = captured.contentType(), .Body = captured.Body};
}

// What a fake printer saw of one request.
struct SeenRequest {
  std::string Target{};                 // path and query exactly as sent
  std::optional<std::string> APIKey{};  // the X-Api-Key header, if any
};

struct FakePrinter {
  FakeServer Server;
  mutable std::mutex Lock;
  std::vector<SeenRequest> Seen{};  // guarded by Lock
  bool Released = false;            // guarded by Lock: hanging handlers may return
  std::condition_variable Release;

  explicit FakePrinter(std::string host = "127.0.0.1") { Server.Host = std::move(host); }
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;
  ~FakePrinter() {
    {
      std::lock_guard<std::mutex> hold(Lock);
      Released = true;
    }
    Release.notify_all();
    Server.stop();
  }

  // Answers GETs of `path` (the query is not part of it) with `answer`.
  void route(const std::string& path, CannedAnswer answer) {
    Server.Http.Get(
        path, [this, answer](const httplib::Request& request, httplib::Response& response) {
          {
            std::unique_lock<std::mutex> hold(Lock);
            SeenRequest seen{.Target = request.target};
            if (request.has_header("X-Api-Key"))
              seen.APIKey = request.get_header_value("X-Api-Key");
            Seen.push_back(std::move(seen));
            if (answer.Hang) {
              Release.wait_for(hold, std::chrono::seconds(20), [this] { return Released; });
              return;
            }
          }
          response.status = answer.Status;
          if (!answer.Location.empty()) response.set_header("Location", answer.Location);
          if (answer.Trickle > std::chrono::milliseconds::zero()) {
            response.set_content_provider(
                answer.Body.size(), answer.ContentType,
                [this, answer](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                  {
                    std::unique_lock<std::mutex> hold(Lock);
                    if (Release.wait_for(hold, answer.Trickle, [this] { return Released; })) {
                      return false;
                    }
                  }
                  return sink.write(answer.Body.data() + offset, 1);
                });
            return;
          }
          response.set_content(answer.Body, answer.ContentType.c_str());
        });
  }

  // Starts serving; false when the address cannot be bound (no IPv6 loopback, say).
  bool start() { return Server.start(); }
  int port() const { return Server.Port; }
  std::string baseURL() const { return Server.baseURL(); }

  std::vector<SeenRequest> seen() const {
    std::lock_guard<std::mutex> hold(Lock);
    return Seen;
  }
};

constexpr const char* kMoonrakerPath = "/printer/objects/query";
constexpr const char* kMoonrakerTarget =
    "/printer/objects/query?webhooks&print_stats&virtual_sdcard&extruder&heater_bed&display_status";

// Moonraker answering its object query.
inline void serveMoonraker(FakePrinter& fake, CannedAnswer query) {
  fake.route(kMoonrakerPath, std::move(query));
}

// OctoPrint answering its printer and job requests.
inline void serveOctoPrint(FakePrinter& fake, CannedAnswer printerAnswer, CannedAnswer job) {
  fake.route("/api/printer", std::move(printerAnswer));
  fake.route("/api/job", std::move(job));
}
