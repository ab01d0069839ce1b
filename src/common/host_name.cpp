// The host name as the operating system gives it, with a stand-in for none.
#include "common/host_name.h"

#include <limits.h>
#include <unistd.h>

std::string hostnameFrom(const std::optional<std::string>& systemName) {
  if (!systemName || systemName->empty()) return "Shop computer";
  return *systemName;
}

std::string hostname() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return hostnameFrom(std::nullopt);
  return hostnameFrom(std::string(buffer));
}
