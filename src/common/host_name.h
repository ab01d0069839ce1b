// This computer's name, which the website shows for a pairing made without a name.
#pragma once

#include <optional>
#include <string>

// The operating system's host name, or "Shop computer" when it has none.
std::string hostname();

// The same rule on a given answer: std::nullopt when asking the operating system failed.
std::string hostnameFrom(const std::optional<std::string>& systemName);
