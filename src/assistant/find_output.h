// How find shows what it found: a table for people, or one JSON object per line.
#pragma once

#include <string>
#include <vector>

#include "assistant/find.h"

// Sections in the candidates' order (see sortCandidates): the printers found, the candidates
// that did not answer as announced or were not asked in time, and the announcements outside the
// shop network; each row with the host to type, the port and the address it was found at.
// Names and notes come from the network: they are shown as escapeControls writes them. With no
// candidate at all, what was looked for, the network's announcements only when
// `announcementsAsked` (an Avahi daemon answered), and that the website's printers are asked
// all the same.
std::string findTable(const std::vector<Candidate>& candidates, bool announcementsAsked = true);

// One compact object per candidate, each on its own line, as consoleSafeJson writes it:
// {"name":..,"kind":..,"host":..,"port":..,"address":..,"announced":..,"lanRule":"admits",
// "refuses" or null (no address came),"result":"confirmed", "unconfirmed" or "refused",
// "note":.. or null}
std::string findJsonLines(const std::vector<Candidate>& candidates);
