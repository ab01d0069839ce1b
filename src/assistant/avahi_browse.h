// Service announcements on the local network (DNS-SD over mDNS), as the system's Avahi daemon
// sees them: the only code that talks to Avahi (libavahi-client, over the system D-Bus).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One announced service, merged over the interfaces and IP versions it was seen on.
struct Announcement {
  std::string Name{};      // the instance name as announced, such as "Moonraker-0c7be5d3 @ vm"
  std::string Type{};      // "_moonraker._tcp"
  std::string Domain{};    // "local"
  std::string HostName{};  // "vm.local": empty until resolved
  std::vector<std::string> Addresses{};  // in the order they were resolved, no repeats
  int Port = 0;
  std::string Problem{};  // why no address came, when none did
};

struct BrowseOutcome {
  std::vector<Announcement> Found{};
  // Why nothing could be asked at all (no D-Bus, no Avahi daemon), in Avahi's words.
  std::optional<std::string> Unavailable{};
  bool Truncated = false;  // more services than kMostAnnouncements were announced
};

inline constexpr std::size_t kMostAnnouncements = 256;

// Browses the service types and resolves what is announced, until every browser has seen
// what the daemon's cache and the network's first answers hold and every resolution is done,
// or until `until`, whichever comes first. Announcements that are still being resolved then
// come back with Problem set.
BrowseOutcome browseAnnouncements(std::span<const std::string_view> types,
                                  std::chrono::steady_clock::time_point until);
