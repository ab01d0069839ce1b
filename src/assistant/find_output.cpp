// find's table and JSON lines.
#include "assistant/find_output.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "common/json_write.h"
#include "common/text.h"

namespace {

// Row, the heading and the widths all take their size from this. A new column also needs its cell
// in findTable: a Row given too few initialisers still compiles and leaves the last cells empty.
constexpr std::size_t kColumns = 6;
using Row = std::array<std::string, kColumns>;

// Characters, not bytes: close enough for the names people give printers.
std::size_t width(std::string_view text) {
  // Steps by the size of each decoded character, so "Küche" counts 5 although it holds 6 bytes.
  // The loop ends only if Size is never 0, malformed bytes included.
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += decodeUTF8(text, at).Size) ++count;
  return count;
}

// A section without rows adds nothing, not even its title; findTable relies on that to tell that
// nothing was found. The blank line goes only between sections, never before the first.
void appendTable(std::string& out, std::string_view title, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  if (!out.empty()) out.push_back('\n');
  out.append(title).push_back('\n');
  const Row heading = {"NAME", "KIND", "HOST", "PORT", "ADDRESS", "NOTE"};
  std::array<std::size_t, kColumns> widths{};
  for (std::size_t i = 0; i < kColumns; ++i) widths[i] = width(heading[i]);
  for (const Row& row : rows) {
    // Every cell is measured before a line is written, so the unsigned subtraction in appendRow
    // cannot wrap below zero.
    for (std::size_t i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  const auto appendRow = [&](const Row& row) {
    std::string line = "  ";
    for (std::size_t i = 0; i < kColumns; ++i) {
      line.append(row[i]);
      // Pads to the widest cell plus two: with "voron" the longest name, NAME is followed by 5 - 4
      // + 2 = 3 spaces. The last column gets no padding, but an empty note leaves that of ADDRESS
      // at the end, which is trimmed next.
      if (i + 1 < kColumns) line.append(widths[i] - width(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.append(line).push_back('\n');
  };
  appendRow(heading);
  for (const Row& row : rows) appendRow(row);
}

const char* resultWord(Finding result) {
  switch (result) {
    case Finding::Confirmed:
      return "confirmed";
    case Finding::Unconfirmed:
      return "unconfirmed";
    case Finding::Refused:
      return "refused";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

// Unlike the table, which shows "-", a missing host or address stays an empty string here and a
// missing port stays 0.
void appendJsonLine(std::string& out, const Candidate& candidate) {
  out.append("{\"name\":");
  appendJsonString(out, candidate.Name);
  out.append(",\"kind\":");
  appendJsonString(out, kindWord(candidate.Kind));
  out.append(",\"host\":");
  appendJsonString(out, candidate.Host);
  out.append(",\"port\":");
  appendJsonInteger(out, candidate.Port);
  out.append(",\"address\":");
  appendJsonString(out, candidate.Address);
  out.append(",\"announced\":").append(candidate.Announced ? "true" : "false");
  // Nothing to judge for an announcement whose address never came.
  out.append(",\"lanRule\":")
      .append(candidate.Address.empty() ? "null"
              : candidate.Admitted      ? "\"admits\""
                                        : "\"refuses\"");
  // The word goes between the quotes unescaped, so resultWord must return plain words.
  out.append(",\"result\":\"").append(resultWord(candidate.Result)).append("\"");
  out.append(",\"note\":");
  if (candidate.Note.empty()) {
    out.append("null");
  } else {
    appendJsonString(out, candidate.Note);
  }
  out.append("}\n");
}

}  // namespace

std::string findTable(const std::vector<Candidate>& candidates, bool announcementsAsked) {
  // Indexed by Finding's own values: Confirmed 0, Unconfirmed 1, Refused 2. A further enumerator
  // needs a larger array, or the index runs past its end.
  std::array<std::vector<Row>, 3> sections;
  for (const Candidate& candidate : candidates) {
    const auto section = static_cast<std::size_t>(candidate.Result);
    // Names, host names and notes come from the network and go to a terminal: nothing of them
    // may act on it.
    sections[section].push_back(
        {escapeControls(candidate.Name), std::string(kindWord(candidate.Kind)),
         candidate.Host.empty() ? "-" : escapeControls(candidate.Host),
         candidate.Port == 0 ? "-" : std::to_string(candidate.Port),
         candidate.Address.empty() ? "-" : escapeControls(candidate.Address),
         escapeControls(candidate.Note)});
  }
  // The order of these calls sets the order of the sections; within one, rows keep the order of
  // the candidates.
  std::string out;
  appendTable(out, "Printers found (enter them on the website with this kind, host and port):",
              sections[static_cast<std::size_t>(Finding::Confirmed)]);
  appendTable(out, "Announced or tried, but not confirmed:",
              sections[static_cast<std::size_t>(Finding::Unconfirmed)]);
  appendTable(out,
              "Announced outside the shop network (the bridge's LAN rule refuses them; not "
              "contacted):",
              sections[static_cast<std::size_t>(Finding::Refused)]);
  // Said plainly: a shop reads "none found" as "the bridge cannot see my printers", while the
  // bridge asks every printer the website lists at the host and port entered there.
  if (out.empty()) {
    out =
        "No Moonraker or OctoPrint server found: none answered on this computer's usual ports "
        "(Moonraker 7125, OctoPrint 5000 and 80)";
    // Either ending completes the sentence begun above, which therefore has no full stop.
    out.append(announcementsAsked ? ", and none announced itself on the network.\n"
                                  : "; announcements on the network could not be asked for.\n");
    out.append(
        "Printers entered on the website are reported wherever they are: the bridge asks each at "
        "the host and port given there.\n");
  }
  return out;
}

// Without candidates the result has no lines, where findTable would explain itself in prose.
std::string findJsonLines(const std::vector<Candidate>& candidates) {
  std::string out;
  for (const Candidate& candidate : candidates) appendJsonLine(out, candidate);
  // Read by scripts, but often on a terminal too.
  return consoleSafeJson(out);
}
