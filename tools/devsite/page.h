// The devsite's page at "/": the pairing, each printer's latest report, the disconnect button.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "devsite/site.h"

// The text with &, <, >, " and ' written as character references, safe both between tags and
// inside a quoted attribute; bytes that are not valid UTF-8 become U+FFFD.
std::string htmlEscape(std::string_view text);

// The local wall-clock time as HH:MM:SS.
std::string formatClock(std::chrono::system_clock::time_point time);

// The whole page, which reloads itself every `refresh`. Every text from the bridge, the
// printers file or the options is escaped.
std::string renderPage(const SiteState& site, std::chrono::system_clock::time_point now,
                       std::chrono::seconds refresh);
