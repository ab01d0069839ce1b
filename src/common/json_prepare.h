// The text pass before JSON reading: where RapidJSON reads a text otherwise than our records do,
// the text is refused or mended first, so that the reader proper never sees the difference.
#pragma once

#include <string>
#include <string_view>

struct PreparedJson {
  bool Mended = false;         // false: the text is read as it is, and Work is empty
  bool ASCII = false;          // true: the text holds no byte beyond ASCII (false: not known)
  std::string Work{};          // the mended text, when Mended
  std::string NumberTexts{};   // empty, or Work with the replaced numbers as they were
  std::string_view Refusal{};  // why the text is no JSON value before RapidJSON sees it
};

// Prepares `text` for RapidJSON's in-place reader. Nearly every text needs no change, and is
// then neither copied nor changed: Mended stays false. Otherwise Work holds the mended text.
// Offsets stay the same throughout: a number at some place in Work has its own text at the same
// place in NumberTexts. On refusal Work and NumberTexts are empty.
PreparedJson prepareJsonText(std::string_view text);

// False only when `text` is ASCII and certainly holds nothing that prepareJsonText would change
// (it looks at bytes, not at the JSON: true can be a false alarm, which costs only the full
// pass).
bool mayNeedMending(std::string_view text);
