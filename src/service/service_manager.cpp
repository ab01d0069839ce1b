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

bool tellServiceManager(std::string_view status) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return true;
  const std::size_t length = std::strlen(name);
  sockaddr_un address{};
  // '@' names a socket in the abstract namespace, whose name starts with a zero byte.
  if (length < 2 || length >= sizeof(address.sun_path) || (name[0] != '/' && name[0] != '@')) {
    return true;  // no socket will ever be there to tell
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';
  // One unbound socket for the process: a change of state then costs a single sendto.
  static int socketFD = -1;
  if (socketFD < 0) socketFD = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socketFD < 0) return false;
  const std::string message = serviceStatusMessage(status);
  const auto addressLength =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
  // A manager that does not read lets its queue fill, and a blocking send would then stop the
  // bridge for good: the line is dropped instead (MSG_DONTWAIT). MSG_NOSIGNAL: a vanished peer
  // must not end the bridge with SIGPIPE.
  const ssize_t sent = sendto(socketFD, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), addressLength);
  return sent == static_cast<ssize_t>(message.size());
}
