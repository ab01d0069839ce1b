// Mapping Moonraker's object-query answer to a live status.
#pragma once

#include <string_view>

#include "common/error.h"
#include "printers/records.h"

// The live status ("klipper" source) that a 200 answer of Moonraker's object query for
// webhooks, print_stats, virtual_sdcard, extruder, heater_bed and display_status describes.
// While Klipper is starting up or stopped by an error (webhooks.state "startup" or "error") the
// temperatures are absent: Moonraker's 0.0 then are placeholders, not readings.
// Fails with "Moonraker response was not JSON" for a body that is not one JSON
// object or null, or that has a value of the wrong type on a path the mapping reads.
Result<liveStatus> parseMoonraker(std::string_view body, const printer& record);
