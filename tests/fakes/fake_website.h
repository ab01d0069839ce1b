// A fake Quorvel website on loopback: the claim, the poll and the reports, answering what the
// test sets and recording every request that reached it.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

struct WebsiteRequest {
  std::string Method{};
  std::string Target{};
  std::optional<std::string> Authorization{};
  std::optional<std::string> ContentType{};
  std::optional<std::string> ContentLength{};
  std::optional<std::string> TransferEncoding{};
  std::string Body{};
  int RemotePort = 0;  // a new port for every new connection
};

struct WebsiteAnswer {
  int Status = 200;
  std::string Body{};
  std::string ContentType = "application/json";
  std::string Location{};  // sent as a Location header when not empty
};

struct FakeWebsite {
  FakeServer Server;
  mutable std::mutex Lock;
  std::vector<WebsiteRequest> Requests{};  // guarded by Lock
  // What the next requests get; each is called under Lock with the request it answers.
  std::function<WebsiteAnswer(const WebsiteRequest&)> OnClaim = [](const WebsiteRequest&) {
    return WebsiteAnswer{200, R"({"deviceId":"dev-1","deviceSecret":"s3cret-value","quorvelName":"Smith & Sons"})"};
  };
  std::function<WebsiteAnswer(const WebsiteRequest&)> OnPoll = [](const WebsiteRequest&) {
    return WebsiteAnswer{200, R"({"jobs":[]})"};
  };
  std::function<WebsiteAnswer(const WebsiteRequest&)> OnReport = [](const WebsiteRequest&) {
    return WebsiteAnswer{200, "{}"};
  };

  FakeWebsite() {
    auto handle = [this](std::function<WebsiteAnswer(const WebsiteRequest&)> FakeWebsite::*which) {
      return [this, which](const httplib::Request& request, httplib::Response& response) {
        WebsiteRequest seen{.Method = request.method,
                            .Target = request.target,
                            .Body = request.body,
                            .RemotePort = request.remote_port};
        auto header = [&request](const char* name) -> std::optional<std::string> {
          if (!request.has_header(name)) return std::nullopt;
          return request.get_header_value(name);
        };
        seen.Authorization = header("Authorization");
        seen.ContentType = header("Content-Type");
        seen.ContentLength = header("Content-Length");
        seen.TransferEncoding = header("Transfer-Encoding");
        WebsiteAnswer answer;
        {
          std::lock_guard<std::mutex> hold(Lock);
          Requests.push_back(seen);
          answer = (this->*which)(seen);
        }
        response.status = answer.Status;
        if (!answer.Location.empty()) response.set_header("Location", answer.Location);
        response.set_content(answer.Body, answer.ContentType.c_str());
      };
    };
    Server.Http.Post("/api/printers/bridge/claim", handle(&FakeWebsite::OnClaim));
    Server.Http.Get("/api/printers/bridge", handle(&FakeWebsite::OnPoll));
    Server.Http.Post("/api/printers/bridge", handle(&FakeWebsite::OnReport));
  }
  FakeWebsite(const FakeWebsite&) = delete;
  FakeWebsite& operator=(const FakeWebsite&) = delete;
  // The server's threads use the members below it, which go first: a request still being
  // handled while the test ends would write into a freed vector.
  ~FakeWebsite() { Server.stop(); }

  bool start() { return Server.start(); }
  std::string origin() const { return Server.baseURL(); }

  std::vector<WebsiteRequest> requests() const {
    std::lock_guard<std::mutex> hold(Lock);
    return Requests;
  }
};
