// Writing JSON in the one exact form the website and the pairing file expect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Appends `text` as a JSON string: quotation mark, backslash and control characters escaped as
// JSON requires (\b \f \n \r \t, others as \u00XX); "<", ">", "&", U+2028 and U+2029 as \u003c,
// \u003e, \u0026, \u2028, \u2029; every byte that is not valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// `json`, as this writer made it, with every character that escapeControls would escape
// (common/text.h: DEL, the C1 controls, format characters such as the bidirectional overrides,
// U+2028 and U+2029) written as \uXXXX, past U+FFFF as a surrogate pair: the same JSON value,
// and nothing in it acts on a terminal. The writer's own form stays as the website and the
// pairing file expect it; this is for what a program prints.
std::string consoleSafeJson(std::string_view json);

// Appends the shortest decimal form that reads back as the same double: plain notation when
// the magnitude is 0 or within [1e-6, 1e21), otherwise exponent notation as in 1e-7 and 1e+21.
// The value must be finite; a reader of ours never yields anything else.
void appendJsonNumber(std::string& out, double value);

void appendJsonInteger(std::string& out, std::int64_t value);

// Optional values are written as null when absent.
void appendJsonOptional(std::string& out, const std::optional<std::string>& text);
void appendJsonOptional(std::string& out, const std::optional<double>& value);
void appendJsonOptional(std::string& out, const std::optional<std::int64_t>& value);
