// Several environment variables set or removed for one test and put back as they were
// afterwards, in reverse order, so that a variable changed twice ends as it began.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"

struct ScopedEnvironment {
  std::vector<std::unique_ptr<ScopedEnv>> Changes{};

  void set(const std::string& name, const std::string& value) {
    Changes.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  void unset(const std::string& name) {
    Changes.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  // Every proxy variable that an HTTP client might read, removed.
  void clearProxies() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                             "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      unset(name);
    }
  }

  ~ScopedEnvironment() {
    while (!Changes.empty()) Changes.pop_back();
  }
};
