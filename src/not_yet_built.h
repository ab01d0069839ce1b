// Temporary stand-ins for the pair command and the bridge loop, which are not built yet. Each
// says so plainly on standard error and fails with status 1. Delete this file, and its .cpp,
// when the real runPair and serveBridge arrive.
#pragma once

#include <string>
#include <vector>

// Stands in for the pair command: prints "Pairing is not available in this build." and
// returns 1.
int runPair(const std::vector<std::string>& args);

// Stands in for the bridge loop: prints "Bridging is not available in this build." and
// returns 1, where the real loop never returns.
int serveBridge();
