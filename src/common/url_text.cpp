// URL syntax shared by the origin rules and the URL policy.
#include "common/url_text.h"

#include <algorithm>

namespace {

// Compared by range because std::isalpha depends on the locale and is undefined for negative char
// values.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t urlSchemeLength(std::string_view text) {
  if (text.empty() || !isLetter(text.front())) return 0;
  std::size_t end = 1;
  while (end < text.size() && (isLetter(text[end]) || isDigit(text[end]) || text[end] == '+' ||
                               text[end] == '-' || text[end] == '.')) {
    ++end;
  }
  return end < text.size() && text[end] == ':' ? end : 0;
}

bool isDecimalText(std::string_view text) {
  // all_of is true for an empty range, hence the separate test.
  return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}
