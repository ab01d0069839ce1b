#include "service/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/text.h"

std::string serviceStatusMessage(std::string_view status) {
  return "STATUS=" + escapeControlsWithin(status, kStatusLineMost);
}

void tellServiceManager(std::string_view status) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return;
  const std::size_t length = std::strlen(name);
  sockaddr_un address{};
  // '@' names a socket in the abstract namespace, whose name starts with a zero byte.
  if (length < 2 || length >= sizeof(address.sun_path) || (name[0] != '/' && name[0] != '@')) {
    return;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';
  const int socketFD = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socketFD < 0) return;
  const std::string message = serviceStatusMessage(status);
  const auto addressLength =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
  // MSG_NOSIGNAL: a vanished peer must not end the bridge with SIGPIPE.
  (void)sendto(socketFD, message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), addressLength);
  close(socketFD);
}
