// The text pass before JSON reading: where RapidJSON reads a text otherwise than our records do,
// the text is refused or mended first, so that the reader proper never sees the difference.
#pragma once

#include <string>
#include <string_view>

struct PreparedJson {
  std::string Work{};          // what RapidJSON reads and decodes in place
  std::string NumberTexts{};   // empty, or Work with the replaced numbers as they were
  std::string_view Refusal{};  // why the text is no JSON value before RapidJSON sees it
};

// Prepares `text` for RapidJSON's in-place reader. Offsets stay the same throughout: a number
// at some place in Work has its own text at the same place in NumberTexts. On refusal Work and
// NumberTexts are empty.
PreparedJson prepareJsonText(std::string_view text);
