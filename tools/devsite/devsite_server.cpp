// Wires the devsite's pure answers to cpp-httplib servers on 127.0.0.1.
#include "devsite/devsite_server.h"

#include <sys/socket.h>

#include <random>
#include <utility>

#include "common/text.h"
#include "devsite/page.h"

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::chrono::seconds kPageRefresh{2};
// Idle keep-alive connections hold a server thread, and a stop waits for them to time out; these
// are short enough for a prompt Ctrl-C and long enough for the bridge's pooled printer
// connections to be reused from one poll to the next.
constexpr time_t kWebsiteKeepAliveSeconds = 1;
constexpr time_t kPrinterKeepAliveSeconds = 3;

std::chrono::milliseconds elapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

void send(httplib::Response& res, const WebAnswer& answer) {
  res.status = answer.Status;
  if (!answer.Location.empty()) res.set_header("Location", answer.Location);
  res.set_content(answer.Body, answer.ContentType.c_str());
}

std::optional<std::string> apiKeyHeader(const httplib::Request& req) {
  if (!req.has_header("X-Api-Key")) return std::nullopt;
  return req.get_header_value("X-Api-Key");
}

// Writes one console line; the caller holds the devsite's lock.
void printLine(Devsite& devsite, const std::string& line) {
  if (line.empty() || devsite.Out == nullptr) return;
  *devsite.Out << formatClock(std::chrono::system_clock::now()) << "  " << line << std::endl;
}

Result<std::string> newPairingCode(const DevsiteOptions& options) {
  if (!options.Code.empty()) return options.Code;
  Result<std::string> bytes = randomBytes(8);
  if (!bytes.ok()) return bytes.error();
  return makePairingCode(bytes.value());
}

void addPrinterRoutes(httplib::Server& server, const DevPrinter& printer,
                      std::chrono::steady_clock::time_point start) {
  // Each handler works on its own copy of the printer and the start time: nothing is shared.
  if (printer.Kind == "octoprint") {
    server.Get("/api/printer",
               [printer, start](const httplib::Request& req, httplib::Response& res) {
                 const PrintSnapshot snapshot = simulatePrint(printer, elapsedSince(start));
                 send(res, octoPrintPrinter(printer, snapshot, req.get_param_value("exclude"),
                                            apiKeyHeader(req)));
               });
    server.Get("/api/job", [printer, start](const httplib::Request& req, httplib::Response& res) {
      send(res,
           octoPrintJob(printer, simulatePrint(printer, elapsedSince(start)), apiKeyHeader(req)));
    });
    return;
  }
  server.Get("/printer/objects/query",
             [printer, start](const httplib::Request& req, httplib::Response& res) {
               std::vector<std::string> objects;
               for (const auto& [name, value] : req.params) objects.push_back(name);
               send(res, moonrakerQuery(printer, simulatePrint(printer, elapsedSince(start)),
                                        objects, apiKeyHeader(req)));
             });
}

void addWebsiteRoutes(Devsite& devsite) {
  httplib::Server& web = devsite.Website;
  web.Post("/api/printers/bridge/claim", [&devsite](const httplib::Request& req,
                                                    httplib::Response& res) {
    Result<std::string> id = randomBytes(4);
    Result<std::string> secret = randomBytes(32);
    if (!id.ok() || !secret.ok()) {
      send(res, {.Status = 500, .Body = "{\"error\":\"No random source for a device secret.\"}"});
      return;
    }
    std::lock_guard<std::mutex> hold(devsite.Lock);
    const SiteOutcome outcome =
        claimDevice(devsite.Site, req.body, "dev_" + hexText(id.value()), hexText(secret.value()));
    printLine(devsite, outcome.Line);
    send(res, outcome.Answer);
  });
  web.Get("/api/printers/bridge", [&devsite](const httplib::Request& req, httplib::Response& res) {
    const std::string authorization = req.get_header_value("Authorization");
    std::unique_lock<std::mutex> lock(devsite.Lock);
    SiteOutcome outcome = pollAnswer(devsite.Site, authorization);
    if (outcome.Answer.Status == 200) {
      // Held like the real website's poll, so that a bridge polling again at once does not
      // spin; the answer is made afresh afterwards, so a disconnect during the hold counts.
      devsite.Wake.wait_for(lock, devsite.Options.Hold, [&devsite] { return devsite.Stopping; });
      outcome = pollAnswer(devsite.Site, authorization);
    }
    printLine(devsite, outcome.Line);
    lock.unlock();
    send(res, outcome.Answer);
  });
  web.Post("/api/printers/bridge", [&devsite](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> hold(devsite.Lock);
    const SiteOutcome outcome = recordReport(devsite.Site, req.get_header_value("Authorization"),
                                             req.body, std::chrono::system_clock::now());
    printLine(devsite, outcome.Line);
    send(res, outcome.Answer);
  });
  web.Post("/disconnect", [&devsite](const httplib::Request&, httplib::Response& res) {
    Result<std::string> code = newPairingCode(devsite.Options);
    if (!code.ok()) {
      send(res, {.Status = 500, .ContentType = "text/plain", .Body = errorText(code.error())});
      return;
    }
    std::lock_guard<std::mutex> hold(devsite.Lock);
    const SiteOutcome outcome = disconnectDevice(devsite.Site, code.value());
    printLine(devsite, outcome.Line);
    send(res, outcome.Answer);
  });
  web.Get("/", [&devsite](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> hold(devsite.Lock);
    send(res, {.ContentType = "text/html; charset=utf-8",
               .Body = renderPage(devsite.Site, std::chrono::system_clock::now(), kPageRefresh)});
  });
}

// The library's default also sets SO_REUSEPORT, which lets a second devsite share a port in use
// and silently take half of its connections; only SO_REUSEADDR, for a quick restart, is kept.
// TCP_NODELAY (set on the listening socket, which the accepted ones inherit): the library writes
// an answer's head and body in two pieces, and without it the body of every answer after the
// first on a kept-alive connection waits for the client's delayed ACK, about 40 ms, which the
// real Moonraker and OctoPrint never make their clients wait.
void setSocketOptions(httplib::Server& server) {
  server.set_tcp_nodelay(true);
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

// Starts serving a bound server on a thread of its own and waits, bounded, until it runs: a
// stop() that comes before the listener runs is lost, and joining would then hang.
void serve(Devsite& devsite, httplib::Server& server) {
  devsite.Listeners.emplace_back([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Error bindError(std::string_view what, std::int64_t port) {
  return makeError(std::string(what) + ": cannot listen on " + kLoopback + ":" +
                   std::to_string(port) + " (is the port in use?)");
}

}  // namespace

Result<std::string> randomBytes(std::size_t count) {
  try {
    std::random_device source;
    std::string bytes;
    while (bytes.size() < count) {
      unsigned value = source();
      for (std::size_t i = 0; i < sizeof value && bytes.size() < count; ++i) {
        bytes.push_back(static_cast<char>(value & 0xFF));
        value >>= 8;
      }
    }
    return bytes;
  } catch (const std::exception& e) {
    return makeError(std::string("no random source: ") + e.what());
  }
}

Result<std::unique_ptr<Devsite>> startDevsite(const DevsiteOptions& options,
                                              const std::vector<DevPrinter>& printers,
                                              std::ostream& out) {
  auto devsite = std::make_unique<Devsite>();
  devsite->Options = options;
  devsite->Start = std::chrono::steady_clock::now();
  devsite->Site.AccountName = options.AccountName;
  Result<std::string> code = newPairingCode(options);
  if (!code.ok()) return code.error();
  devsite->Site.PairingCode = code.value();

  MaybeError failure;
  for (const DevPrinter& printer : printers) {
    SitePrinter listed{printer.ID,   printer.Name, printer.Kind,
                       printer.Host, printer.Port, printer.APIKey};
    if (printer.Host.empty()) {
      SimulatedPrinter simulated{printer, std::make_unique<httplib::Server>(), 0};
      httplib::Server& server = *simulated.Server;
      server.new_task_queue = [] { return new httplib::ThreadPool(4); };
      server.set_keep_alive_timeout(kPrinterKeepAliveSeconds);
      setSocketOptions(server);
      addPrinterRoutes(server, printer, devsite->Start);
      if (printer.Port == 0) {
        simulated.Port = server.bind_to_any_port(kLoopback);
      } else if (server.bind_to_port(kLoopback, static_cast<int>(printer.Port))) {
        simulated.Port = static_cast<int>(printer.Port);
      }
      if (simulated.Port <= 0) {
        failure = bindError("printer " + quoteText(printer.ID), printer.Port);
        break;
      }
      listed.Host = kLoopback;
      listed.Port = simulated.Port;
      devsite->Printers.push_back(std::move(simulated));
    }
    devsite->Site.Printers.push_back(std::move(listed));
  }

  httplib::Server& web = devsite->Website;
  web.set_keep_alive_timeout(kWebsiteKeepAliveSeconds);
  setSocketOptions(web);
  addWebsiteRoutes(*devsite);
  if (!failure) {
    if (options.Port == 0) {
      devsite->WebsitePort = web.bind_to_any_port(kLoopback);
    } else if (web.bind_to_port(kLoopback, options.Port)) {
      devsite->WebsitePort = options.Port;
    }
    if (devsite->WebsitePort <= 0) failure = bindError("website", options.Port);
    // Set before any server runs: the handlers read it.
    devsite->Site.BaseURL =
        std::string("http://") + kLoopback + ":" + std::to_string(devsite->WebsitePort);
  }
  // Bound sockets are only released by a server that runs: start them all, then stop on failure.
  for (SimulatedPrinter& printer : devsite->Printers) serve(*devsite, *printer.Server);
  if (devsite->WebsitePort > 0) serve(*devsite, web);
  if (failure) {
    stopDevsite(*devsite);
    return *failure;
  }

  std::lock_guard<std::mutex> hold(devsite->Lock);
  devsite->Out = &out;
  out << "quorvel-devsite: the stand-in website is at " << devsite->Site.BaseURL << "/\n";
  for (const SitePrinter& printer : devsite->Site.Printers) {
    bool simulated = false;
    for (const SimulatedPrinter& sim : devsite->Printers) simulated |= sim.Printer.ID == printer.ID;
    out << "  printer " << quoteText(printer.Name) << " (" << consoleText(printer.Kind) << "): ";
    if (simulated) {
      out << "simulated at http://" << printer.Host << ":" << printer.Port;
      if (!printer.APIKey.empty()) out << ", API key " << consoleText(printer.APIKey);
    } else {
      out << "listed as " << quoteText(printer.Host) << " port " << printer.Port
          << ", not simulated";
    }
    out << "\n";
  }
  out << "Pairing code: " << devsite->Site.PairingCode << "\n"
      << "Pair the bridge with:\n  "
      << pairCommand(devsite->Site.BaseURL, devsite->Site.PairingCode) << "\n"
      << "Polls are held " << options.Hold.count() << " ms. Stop with Ctrl-C." << std::endl;
  return devsite;
}

Devsite::~Devsite() { stopDevsite(*this); }

void stopDevsite(Devsite& devsite) {
  {
    std::lock_guard<std::mutex> hold(devsite.Lock);
    devsite.Stopping = true;
  }
  devsite.Wake.notify_all();
  devsite.Website.stop();
  for (SimulatedPrinter& printer : devsite.Printers) printer.Server->stop();
  for (std::thread& listener : devsite.Listeners) {
    if (listener.joinable()) listener.join();
  }
  devsite.Listeners.clear();
}
