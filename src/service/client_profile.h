// The profile of every request to the website.
#pragma once

#include "http/request.h"

// A new profile for one website request: 35 s overall, reading the body included; redirects
// refused with "refusing redirect"; a connection of its own that no later request reuses; no
// proxy whatever the environment says; HTTP/1.1 only; TLS 1.2 or later, verified against the
// system trust store and the host name.
ClientProfile cloudClient();
