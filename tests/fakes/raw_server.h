// A bare TCP server on loopback for peers that an HTTP library cannot play: one that accepts and
// never answers, stalls or breaks off inside a body, counts connections, or acts as a proxy.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct RawServer {
  // Runs on a thread of its own for each accepted connection; the connection is shut down when
  // it returns. It must return soon after stopping() turns true.
  std::function<void(RawServer& server, int socket)> Serve{};
  std::string Host = "127.0.0.1";  // "::1" for the IPv6 loopback address
  int Port = -1;

  // Returns false when the address cannot be bound (for instance no IPv6 loopback).
  bool start() {
    const bool six = Host.find(':') != std::string::npos;
    ListenSocket = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ListenSocket < 0) return false;
    const int on = 1;
    ::setsockopt(ListenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t size = 0;
    if (six) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      if (::inet_pton(AF_INET6, Host.c_str(), &in6->sin6_addr) != 1) return false;
      size = sizeof(sockaddr_in6);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
      in4->sin_family = AF_INET;
      if (::inet_pton(AF_INET, Host.c_str(), &in4->sin_addr) != 1) return false;
      size = sizeof(sockaddr_in);
    }
    if (::bind(ListenSocket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(ListenSocket, 16) != 0 ||
        ::getsockname(ListenSocket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return false;
    }
    Port = ntohs(six ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    Acceptor = std::thread([this] { acceptLoop(); });
    return true;
  }

  std::string authority() const {
    return (Host.find(':') != std::string::npos ? "[" + Host + "]" : Host) + ":" +
           std::to_string(Port);
  }
  std::string baseURL() const { return "http://" + authority(); }

  bool stopping() const { return Stopping.load(); }

  int connectionCount() {
    const std::lock_guard<std::mutex> lock(Mutex);
    return Accepted;
  }

  // What the handlers chose to keep (usually each request's head and body).
  void record(std::string text) {
    const std::lock_guard<std::mutex> lock(Mutex);
    Records.push_back(std::move(text));
  }
  std::vector<std::string> recorded() {
    const std::lock_guard<std::mutex> lock(Mutex);
    return Records;
  }

  void stop() {
    Stopping = true;
    if (Acceptor.joinable()) Acceptor.join();
    if (ListenSocket >= 0) ::close(ListenSocket);
    ListenSocket = -1;
    std::vector<std::thread> workers;
    std::vector<int> sockets;
    {
      const std::lock_guard<std::mutex> lock(Mutex);
      for (const int socket : Sockets) ::shutdown(socket, SHUT_RDWR);
      workers.swap(Workers);
      sockets.swap(Sockets);
    }
    for (std::thread& worker : workers) worker.join();
    // Closed only now: a number closed earlier could be reused and then shut down above.
    for (const int socket : sockets) ::close(socket);
  }

  ~RawServer() { stop(); }

  std::mutex Mutex;
  int Accepted = 0;
  std::vector<std::string> Records;
  std::vector<int> Sockets;
  std::vector<std::thread> Workers;
  std::atomic<bool> Stopping{false};
  int ListenSocket = -1;
  std::thread Acceptor;

 private:
  void acceptLoop() {
    while (!Stopping) {
      pollfd ready{ListenSocket, POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      const int socket = ::accept4(ListenSocket, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket < 0) continue;
      const std::lock_guard<std::mutex> lock(Mutex);
      ++Accepted;
      Sockets.push_back(socket);
      Workers.emplace_back([this, socket] {
        if (Serve) Serve(*this, socket);
        ::shutdown(socket, SHUT_RDWR);
      });
    }
  }
};

// Waits until the server stops or `limit` has passed, holding the connection open and silent.
inline void holdSilent(RawServer& server, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!server.stopping() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads one request: its head and as many body bytes as Content-Length declares. Returns "" when
// the peer closes first, the server stops, or 10 s pass.
inline std::string readRequest(RawServer& server, int socket) {
  std::string text;
  std::size_t wanted = std::string::npos;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.stopping() && std::chrono::steady_clock::now() < end) {
    if (wanted == std::string::npos) {
      const std::size_t headEnd = text.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::size_t length = 0;
        std::string lower = text.substr(0, headEnd);
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        const std::size_t field = lower.find("\r\ncontent-length:");
        if (field != std::string::npos) {
          std::size_t at = field + 17;
          while (at < lower.size() && lower[at] == ' ') ++at;
          std::from_chars(lower.data() + at, lower.data() + lower.size(), length);
        }
        wanted = headEnd + 4 + length;
      }
    }
    if (wanted != std::string::npos && text.size() >= wanted) return text;
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, 10) <= 0) continue;
    char buffer[16384];
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) return "";
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return "";
}

inline bool sendText(int socket, std::string_view text) {
  while (!text.empty()) {
    const ssize_t sent = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// A whole HTTP/1.1 answer with Content-Length; `headers` are extra lines, each ending in CRLF.
inline std::string httpAnswer(int status, std::string_view body, std::string_view headers = "") {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  text.append(headers);
  text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  text.append(body);
  return text;
}

// A handler that answers every request on a connection with `answer`, keeping the connection
// open for the next one, and records each request.
inline std::function<void(RawServer&, int)> answerEveryRequest(std::string answer) {
  return [answer = std::move(answer)](RawServer& server, int socket) {
    for (int served = 0; served < 100; ++served) {
      std::string request = readRequest(server, socket);
      if (request.empty()) return;
      server.record(std::move(request));
      if (!sendText(socket, answer)) return;
    }
  };
}
