// The activity log beside the pairing file, and the console lines of the bridge loop.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// "bridge.log" in the pairing file's directory, as configPath() gives it now: derived again
// whenever XDG_CONFIG_HOME or HOME has changed since the last call.
std::string logPath();

// The line as it goes into the log: "YYYY-MM-DD HH:MM:SS ", the message unchanged, "\n".
std::string logLine(const std::tm& when, std::string_view message);

// Appends the message with the local time to the log in one write, creating the directory
// (0700) and the file (0600) when missing. Every failure is silent.
void writeLog(std::string_view message);

// Logs the message, then writes it and a line break to standard output; both in the form of
// escapeControls (common/text.h), so that the message stays one line of printable text.
void reportStatus(std::string_view message);

// As reportStatus, to standard error.
void reportError(std::string_view message);

// Writes `text` to the descriptor at once, with no buffer in between, so that a pipe or a
// service manager's journal sees each line as it happens. Failures are ignored. All console
// output of the program goes through here, which also keeps its order.
void writeConsole(int fd, std::string_view text);
