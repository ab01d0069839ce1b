// What a person types on standard input: one line, for the pairing code or a printer's API key.
#pragma once

#include <optional>
#include <string>

// One line from the file descriptor: without its line end ("\n", or "\r\n"), at most 64 KiB with
// the line end. End of input before the first byte, a read error and a longer line give nothing.
std::optional<std::string> readLine(int fd);
