// In-process HTTP server on loopback for the fake website and fake printers of the tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

struct FakeServer {  // add routes to Http, then start()
  httplib::Server Http;
  std::thread Listener;
  std::string Host = "127.0.0.1";  // "::1" for the IPv6 loopback address
  int Port = -1;

  // Binds a free port on Host and serves on a thread of its own. Returns false when binding
  // failed (for instance no IPv6 loopback on this machine); the test should then skip.
  bool start() {
    // The printer transport keeps connections open for reuse; a server that waited the usual
    // 5 s for their next request would keep stop() waiting as long. Not 0: the server waits
    // this long for a new connection's first request too, and 0 leaves it only 10 ms, which a
    // loaded machine misses ("Empty reply from server").
    Http.set_keep_alive_timeout(1);
    Port = Http.bind_to_any_port(Host);
    if (Port <= 0) return false;
    Listener = std::thread([this] { Http.listen_after_bind(); });
    // A stop() that comes before the listener runs is lost and join() hangs: wait, bounded.
    for (int i = 0; i < 2000 && !Http.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Http.is_running();
  }

  std::string authority() const {
    const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    return host + ":" + std::to_string(Port);
  }
  std::string baseURL() const { return "http://" + authority(); }

  void stop() {
    Http.stop();
    if (Listener.joinable()) Listener.join();
  }
  ~FakeServer() { stop(); }
};

// A port on 127.0.0.1 that nothing listens on: a fake listened there a moment ago.
inline int closedLoopbackPort() {
  FakeServer server;
  if (!server.start()) return 1;
  const int port = server.Port;
  server.stop();
  return port;
}
