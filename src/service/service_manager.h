// A one-line state of the bridge for systemd (`systemctl status`, and the set-up command that
// waits for the first poll of a new pairing), sent over the notification socket systemd names
// in NOTIFY_SOCKET. Outside a service that sets it, nothing is sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The datagram systemd reads: "STATUS=" and the text, with every control character of the
// text escaped (a newline would start another field of systemd's), cut to kStatusLineMost bytes.
std::string serviceStatusMessage(std::string_view status);

// Sends serviceStatusMessage(status) to the socket named in NOTIFY_SOCKET ("/path" or
// "@abstract") without ever waiting: the bridge's work never depends on it. True when the line
// went, or when there is no socket to tell (no NOTIFY_SOCKET, or a name no socket can have);
// false when it could not go now (a full queue, no socket at that name): the caller offers the
// state again at its next change, or its next chance.
bool tellServiceManager(std::string_view status);

// The texts the bridge sends (service_status.h makes the lines of a poll). The service is set up,
// and after a disconnect on the website set up again, with quorvel-printers setup: the lines
// that ask for a pairing name it.
inline constexpr std::string_view kStatusNotPaired =
    "Not paired: make a pairing code on the website's Printers page, then run sudo "
    "quorvel-printers setup -code CODE";
inline constexpr std::string_view kStatusReporting = "Reporting";
inline constexpr std::string_view kStatusPollFailed =
    "Retrying: the last poll of the website failed: ";
inline constexpr std::string_view kStatusDisconnected =
    "Disconnected in Printers: make a new pairing code on the website's Printers page, then run "
    "sudo quorvel-printers setup -code CODE";

// systemd shows the state in one line of `systemctl status`: every line is cut to this many
// bytes.
inline constexpr std::size_t kStatusLineMost = 200;
