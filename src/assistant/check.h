// The check command: one probe exactly as the bridge makes it for a job, from a printer record
// built of the command's arguments, and what the report would carry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "assistant/command_line.h"
#include "printers/records.h"

// The record of `check KIND HOST [PORT] [-api-key KEY]`: no ID and no name (the website gives
// those), the port 0 when none is given. With -api-key - the key is one line of `inputFd`,
// without its line end and otherwise as it came. A bad usage comes back as the CommandRun.
struct CheckParse {
  std::optional<printer> Record{};
  CommandRun Usage{};
};
CheckParse parseCheck(const std::vector<std::string>& args, int inputFd);

// Probes the record with probePrinter. A live status goes to standard output as the report's
// "status" carries it, one line, status 0; otherwise the report's error text goes to standard
// error, status 1. A hint, when one applies, follows on standard error as "Hint: ...". A kind
// the website does not offer is probed as the bridge probes it, after a "Note: " line on
// standard error. Nothing printed acts on a terminal: the status's JSON has its format and
// control characters as \u escapes (the same JSON value), the lines on standard error have
// them as escapeControls writes them. The API key is never part of the output.
CommandRun checkRecord(const printer& record);

// parseCheck, then checkRecord.
CommandRun runCheck(const std::vector<std::string>& args, int inputFd);
