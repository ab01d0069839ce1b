// Environment variables set or removed for one test and put back as they were afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ScopedEnvironment {
  std::vector<std::pair<std::string, std::optional<std::string>>> Saved{};

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }
  // Every proxy variable that an HTTP client might read, removed.
  void clearProxies() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                             "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      unset(name);
    }
  }

  ~ScopedEnvironment() {
    for (auto it = Saved.rbegin(); it != Saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void save(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    Saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
};
