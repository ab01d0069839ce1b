// One plain-language line on what to do after a check, for the failures people run into.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "printers/records.h"

// What this computer has for looking up .local names: the Avahi daemon answering on its socket,
// and the name service switch asking it (mdns on the hosts line of /etc/nsswitch.conf, which
// libnss-mdns puts there).
struct NameLookup {
  bool AvahiRuns = false;
  bool MdnsInHosts = false;
};

// True when the hosts line of an nsswitch.conf text names one of nss-mdns's modules (mdns,
// mdns4, mdns6 and their _minimal forms), whatever comes after it.
bool hostsLineNamesMdns(std::string_view nsswitch);

// This computer's NameLookup: a connection to /run/avahi-daemon/socket, and /etc/nsswitch.conf.
NameLookup nameLookupHere();

// The hint for what probing `record` gave, or nothing when the outcome speaks for itself (a
// printer that is online, or an error with no usual cause). A failure is read by its cause,
// never by its words: the NetworkCause of one on the way to the printer (the HTTP layer's words
// are libcurl's and differ between its versions), which goes first, else the probe's own
// ProbeCause, with the record's kind. `lookup` only matters for a name that was not found.
std::optional<std::string> hintFor(const printer& record, const Result<liveStatus>& outcome,
                                   const NameLookup& lookup);
