// Text helpers on UTF-8: Unicode trimming and lower-casing, caseless comparison, quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Removes leading and trailing characters with Unicode's White_Space property.
std::string trimSpace(std::string_view text);

// A to Z as a to z; every other byte as it is. For the protocol words of URLs and HTTP (schemes,
// header names, host names), which compare without regard to ASCII case only.
std::string lowerASCII(std::string_view text);

// Appends `value` as `digits` lower-case hexadecimal digits.
void appendHex(std::string& out, unsigned value, int digits);

// Maps every character by Unicode's simple lower-case mapping. Bytes that are not valid UTF-8
// are kept as they are.
std::string toLowerSimple(std::string_view text);

// True when the two texts are equal under Unicode simple case folding (so "HOST", "host" and
// "Host" are equal). Invalid bytes compare only with the same byte.
bool equalFold(std::string_view a, std::string_view b);

// The text with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD.
std::string toValidUTF8(std::string_view text);

// The text between double quotes, with a backslash before each double quote and backslash,
// control and other unprintable characters as escapes (\n, \x01, \u2028) and bytes that are
// not valid UTF-8 as \xNN.
std::string quoteText(std::string_view text);

// True for the characters that escapeControls escapes: the C0 controls, DEL, the C1 controls
// U+0080 to U+009F, the format characters (general category Cf: the bidirectional overrides,
// embeddings, isolates and marks, the zero-width characters, U+FEFF) and the line and paragraph
// separators U+2028 and U+2029.
bool isEscapedOnConsole(int code);

// The text as it may go into a console or log line: the characters of isEscapedOnConsole as
// quoteText escapes them (\n, \x1b, \u009b, \u202e, \U000e0001), bytes that are not valid
// UTF-8 as \xNN, and everything else byte for byte, backslashes and quotes included.
std::string escapeControls(std::string_view text);

// The same, appended to `out`.
void appendEscapedControls(std::string& out, std::string_view text);

// escapeControls(text) when that takes at most `most` bytes; otherwise as much of it as fits
// with "…" after it, cut between two characters, never inside one or inside an escape. For
// displays of one bounded line, such as systemd's state line. `most` is at least 3.
std::string escapeControlsWithin(std::string_view text, std::size_t most);

// `text` as one word that a shell reads back byte for byte, for a command to copy: as it is
// when it is made of letters, digits and "-_./:@%+=," only; otherwise between single quotes
// (a quote as '\''); and when it holds characters that escapeControls escapes, in the $'...'
// form of bash and zsh, with escapeControls' escapes, so that showing it cannot act on the
// terminal.
std::string shellWord(std::string_view text);

// One decoded character, from text[at] on (at below text.size()): Code is negative for a byte
// that does not begin a valid UTF-8 sequence (overlong forms, surrogates, code points past
// U+10FFFF and sequences cut short included); Size is then 1.
struct DecodedChar {
  int Code = -1;
  std::size_t Size = 1;
};
DecodedChar decodeUTF8(std::string_view text, std::size_t at);

// Appends the UTF-8 form of `code`; U+FFFD for a surrogate, a negative code or one past U+10FFFF.
void appendUTF8(std::string& out, int code);
