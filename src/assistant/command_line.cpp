// quorvel-printers' usage text and the answer to a bad usage.
#include "assistant/command_line.h"

#include "assistant/find.h"
#include "pairing/claim.h"

std::string printersUsage() {
  // Appended, not joined with +: g++ 12 at -O2 for armhf takes the + of two temporaries for a
  // copy out of bounds (-Warray-bounds) that never happens.
  std::string usage =
      "Usage:\n"
      "  quorvel-printers find [-json] [-seconds N]\n"
      "    \tlist the Moonraker and OctoPrint servers on this network and on this computer\n"
      "  quorvel-printers check KIND HOST [PORT] [-api-key KEY]\n"
      "    \task one printer as the bridge does and print what its report would carry\n"
      "  quorvel-printers setup [-code CODE] [-url URL] [-name NAME]\n"
      "    \tas root: pair the bridge's system service, start it, wait for its first poll and\n"
      "    \tlist the printers found to enter on the website\n"
      "Options (one dash or two):\n"
      "  -api-key string\n"
      "    \tcheck: the printer's API key; - reads one line from standard input\n"
      "  -code string\n"
      "    \tsetup: pairing code from Printers (asked for when not given)\n"
      "  -json\n"
      "    \tfind: one JSON object per line instead of a table\n"
      "  -name string\n"
      "    \tsetup: name for this computer (default: its host name)\n"
      "  -seconds int\n"
      "    \tfind: how long to look and ask, in all (default ";
  usage.append(std::to_string(kDefaultFindSeconds)).append(")\n");
  usage.append(
      "  -url string\n"
      "    \tsetup: Quorvel website (default \"").append(kDefaultOrigin).append("\")\n");
  return usage;
}

CommandRun usageError(const std::string& problem) {
  return {2, std::string(), problem + "\n" + printersUsage()};
}
