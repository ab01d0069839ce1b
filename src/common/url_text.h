// Pieces of URL syntax that the origin rules and the HTTP layer's URL policy read alike.
#pragma once

#include <cstddef>
#include <string_view>

// The length of the scheme that `text` begins with: a letter, then letters, digits, "+", "-" or
// ".", up to a ":". 0 when the text begins with no scheme.
std::size_t urlSchemeLength(std::string_view text);

// True for a non-empty text of ASCII digits only.
bool isDecimalText(std::string_view text);
