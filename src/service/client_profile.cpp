// The website profile: strict limits and nothing carried from one request to the next.
#include "service/client_profile.h"

#include <chrono>

ClientProfile cloudClient() {
  ClientProfile profile;
  profile.Hosts = HostPolicy::Website;
  profile.Timeout = std::chrono::seconds(35);
  profile.RedirectRefusal = "refusing redirect";
  return profile;
}
