// Browsing and resolving through libavahi-client, driven by Avahi's simple poll loop on this
// thread for as long as the caller allows.
#include "assistant/avahi_browse.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <memory>

namespace {

struct PollDeleter {
  void operator()(AvahiSimplePoll* poll) const { avahi_simple_poll_free(poll); }
};
struct ClientDeleter {
  void operator()(AvahiClient* client) const { avahi_client_free(client); }
};

// The state the callbacks share, passed to each as its `user` pointer. They run on the thread that
// drives the poll loop, so it needs no lock, but it must outlive the client.
struct Browsing {
  // Set only once avahi_client_new has returned. onClientState can run before that, so it uses the
  // client it is handed instead.
  AvahiClient* Client = nullptr;
  BrowseOutcome Outcome{};
  int BrowsersWaiting = 0;  // browsers that have not yet said ALL_FOR_NOW (or failed)
  int Resolving = 0;        // resolvers not yet answered
  // Once set, ends the poll loop; the caller sees it only when nothing was found.
  std::optional<std::string> Failure{};
};

// A service is identified by name, type and domain together. The pointer is good only until the
// next push_back into Found.
Announcement* findAnnouncement(Browsing& browsing, const char* name, const char* type,
                               const char* domain) {
  for (Announcement& announcement : browsing.Outcome.Found) {
    if (announcement.Name == name && announcement.Type == type && announcement.Domain == domain) {
      return &announcement;
    }
  }
  return nullptr;
}

// Merges one resolver's answer into its announcement. Each resolver is freed at its first answer,
// found or failed, so Resolving drops exactly once for each one counted in onBrowsed.
void onResolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                const char* hostName, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                AvahiLookupResultFlags, void* user) {
  auto& browsing = *static_cast<Browsing*>(user);
  --browsing.Resolving;
  Announcement* announcement = findAnnouncement(browsing, name, type, domain);
  if (announcement != nullptr && event == AVAHI_RESOLVER_FOUND && address != nullptr) {
    char text[AVAHI_ADDRESS_STR_MAX];
    avahi_address_snprint(text, sizeof text, address);
    std::vector<std::string>& addresses = announcement->Addresses;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
    // The first host name and the first nonzero port stay; later answers for the same service add
    // only addresses.
    if (announcement->HostName.empty() && hostName != nullptr) announcement->HostName = hostName;
    if (announcement->Port == 0) announcement->Port = port;
    announcement->Problem.clear();
  } else if (announcement != nullptr && announcement->Addresses.empty()) {
    // A failure counts only while no address is known: if IPv4 resolved and IPv6 then fails,
    // Problem stays empty.
    announcement->Problem = avahi_strerror(avahi_client_errno(browsing.Client));
  }
  // Left alive, the resolver could report again and take Resolving down a second time.
  avahi_service_resolver_free(resolver);
}

void onBrowsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* user) {
  auto& browsing = *static_cast<Browsing*>(user);
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      // The same service comes once per interface and IP version; each may add an address.
      if (findAnnouncement(browsing, name, type, domain) == nullptr) {
        // The limit holds back new services only; one already listed still gets resolvers for its
        // other interfaces when 256 are stored.
        if (browsing.Outcome.Found.size() >= kMostAnnouncements) {
          browsing.Outcome.Truncated = true;
          return;
        }
        // Problem starts out as the text for running out of time, so an announcement whose
        // resolver never answers needs no further handling.
        browsing.Outcome.Found.push_back(
            {.Name = name, .Type = type, .Domain = domain, .Problem = "not resolved in time"});
      }
      if (avahi_service_resolver_new(browsing.Client, interface, protocol, name, type, domain,
                                     AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0),
                                     onResolved, &browsing) != nullptr) {
        // Only a resolver that exists will call back; counting a failed one would keep the loop
        // waiting until the deadline.
        ++browsing.Resolving;
      }
      return;
    }
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_FAILURE:
      --browsing.BrowsersWaiting;
      return;
    // A service that goes away during browsing stays in the result.
    case AVAHI_BROWSER_REMOVE:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      return;
  }
}

void onClientState(AvahiClient* client, AvahiClientState state, void* user) {
  auto& browsing = *static_cast<Browsing*>(user);
  if (state == AVAHI_CLIENT_FAILURE) {
    browsing.Failure = avahi_strerror(avahi_client_errno(client));
  }
}

// Rounds down to whole milliseconds, so 2.7 ms gives 2 and less than 1 ms gives 0. A passed
// deadline gives 0 too, since Avahi takes a negative wait as no time limit.
int millisecondsUntil(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

BrowseOutcome browseAnnouncements(std::span<const std::string_view> types,
                                  std::chrono::steady_clock::time_point until) {
  Browsing browsing;
  // Declared after `browsing` and before the client: destruction runs in reverse, so the client
  // goes first, while its poll loop and the callbacks' state still exist.
  const std::unique_ptr<AvahiSimplePoll, PollDeleter> poll(avahi_simple_poll_new());
  if (!poll) {
    browsing.Outcome.Unavailable = "out of memory";
    return std::move(browsing.Outcome);
  }
  int error = 0;
  // Without AVAHI_CLIENT_NO_FAIL the client fails at once when no daemon is on the bus, which
  // is the answer wanted: there is no waiting for a daemon that may start later.
  const std::unique_ptr<AvahiClient, ClientDeleter> client(
      avahi_client_new(avahi_simple_poll_get(poll.get()), static_cast<AvahiClientFlags>(0),
                       onClientState, &browsing, &error));
  if (!client) {
    browsing.Outcome.Unavailable = avahi_strerror(error);
    return std::move(browsing.Outcome);
  }
  browsing.Client = client.get();
  for (const std::string_view type : types) {
    // A string_view need not end in a NUL, which the C call needs.
    const std::string name(type);
    // Freed with the client, as are the resolvers still running at the end.
    if (avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name.c_str(),
                                  nullptr, static_cast<AvahiLookupFlags>(0), onBrowsed,
                                  &browsing) != nullptr) {
      ++browsing.BrowsersWaiting;
    } else {
      browsing.Failure = avahi_strerror(avahi_client_errno(client.get()));
    }
  }
  // Both counts are needed: a browser may be done while services it announced are still resolving.
  // Callbacks run inside the iterate call, so the counts and Failure change only there.
  while (!browsing.Failure && (browsing.BrowsersWaiting > 0 || browsing.Resolving > 0)) {
    const int wait = millisecondsUntil(until);
    if (wait == 0) break;
    // Nonzero means an error or a request to quit; what has been gathered so far is still
    // returned.
    if (avahi_simple_poll_iterate(poll.get(), wait) != 0) break;
  }
  // Partial results win over a late failure: if the daemon goes away after three services were
  // found, those three come back and Unavailable stays unset.
  if (browsing.Failure && browsing.Outcome.Found.empty()) {
    browsing.Outcome.Unavailable = browsing.Failure;
  }
  // A member of a local is not moved on return by itself; without std::move the whole list would
  // be copied.
  return std::move(browsing.Outcome);
}
