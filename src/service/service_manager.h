// A one-line state of the bridge for systemd (`systemctl status`, and the set-up command that
// waits for the first poll of a new pairing), sent over the notification socket systemd names
// in NOTIFY_SOCKET. Outside a service that sets it, nothing is sent.
#pragma once

#include <string>
#include <string_view>

// The datagram systemd reads: "STATUS=" and the text, with every control character of the
// text escaped (a newline would start another field of systemd's).
std::string serviceStatusMessage(std::string_view status);

// Sends serviceStatusMessage(status) to the socket named in NOTIFY_SOCKET ("/path" or
// "@abstract") without ever waiting: the bridge's work never depends on it. True when the line
// went, or when there is no socket to tell (no NOTIFY_SOCKET, or a name no socket can have);
// false when it could not go now (a full queue, no socket at that name): the caller offers the
// state again at its next change, or its next chance.
bool tellServiceManager(std::string_view status);

// The texts the bridge sends. The set-up command waits for kStatusReporting.
inline constexpr std::string_view kStatusNotPaired = "Not paired";
inline constexpr std::string_view kStatusReporting = "Reporting: the last poll of the website succeeded";
inline constexpr std::string_view kStatusPollFailed = "Retrying: the last poll failed: ";
inline constexpr std::string_view kStatusDisconnected =
    "Disconnected in Printers: waiting for a new pairing";
