// One plain-language line on what to do after a check, for the failures people run into.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "printers/records.h"

// The hint for what probing `record` gave, or nothing when the outcome speaks for itself (a
// printer that is online, or an error with no usual cause). The probe's own messages are fixed
// and read as text; a failure on the way to the printer is read by its NetworkCause, never by
// the HTTP layer's words, which are libcurl's and differ between its versions.
std::optional<std::string> hintFor(const printer& record, const Result<liveStatus>& outcome);
