// How find shows what it found: a table for people, or one JSON object per line.
#pragma once

#include <string>
#include <vector>

#include "assistant/find.h"

// Sections in the candidates' order (see sortCandidates): the printers found, the announcements
// that did not answer as announced, and those outside the shop network. Names and notes come
// from the network: control characters and bytes that are not UTF-8 are shown as "?".
std::string findTable(const std::vector<Candidate>& candidates);

// One compact object per candidate, each on its own line:
// {"name":..,"kind":..,"host":..,"port":..,"address":..,"announced":..,"lanRule":"admits",
// "refuses" or null (no address came),"result":"confirmed", "unconfirmed" or "refused",
// "note":.. or null}
std::string findJsonLines(const std::vector<Candidate>& candidates);
