// Text helpers on UTF-8. Unicode's answers come from the tables in common/unicode_tables.cpp.
#include "common/text.h"

#include <algorithm>
#include <cstdint>

#include "common/unicode.h"

DecodedChar decodeUTF8(std::string_view text, std::size_t at) {
  const auto byteAt = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byteAt(at);
  if (lead < 0x80) return {static_cast<int>(lead), 1};
  // The lead byte sets the length and the range of the byte after it. Those ranges are what
  // rule out overlong forms (E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and code points
  // past U+10FFFF (F4 90..BF, F5 and up); C0 and C1 only ever start overlong forms.
  std::size_t size = 0;
  unsigned code = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (text.size() - at < size) return {};
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned next = byteAt(at + i);
    if (next < low || next > high) return {};
    code = (code << 6) | (next & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {static_cast<int>(code), size};
}

void appendUTF8(std::string& out, int code) {
  const auto c = static_cast<unsigned>(code);
  const auto byte = [](unsigned bits) { return static_cast<char>(bits); };
  if (c < 0x80) {
    out.push_back(byte(c));
  } else if (c < 0x800) {
    out.push_back(byte(0xC0 | c >> 6));
    out.push_back(byte(0x80 | (c & 0x3F)));
  } else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) {
    out.push_back(byte(0xE0 | c >> 12));
    out.push_back(byte(0x80 | (c >> 6 & 0x3F)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  } else if (c >= 0x10000 && c <= 0x10FFFF) {
    out.push_back(byte(0xF0 | c >> 18));
    out.push_back(byte(0x80 | (c >> 12 & 0x3F)));
    out.push_back(byte(0x80 | (c >> 6 & 0x3F)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  } else {
    out.append("\xEF\xBF\xBD");  // a surrogate, a negative code or one past U+10FFFF: U+FFFD
  }
}

namespace {

// Nearly every text the bridge handles is ASCII, where Unicode's answers are short enough to
// write down: a table lookup costs a search per character and brings its tables into memory.
bool isASCII(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The six ASCII characters with the White_Space property: tab to carriage return, and space.
bool isASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Simple lower-case mapping and simple case folding agree on ASCII: A to Z become a to z.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

void appendHex(std::string& out, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

std::string trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    if (isASCII(text[begin])) {
      if (!isASCIISpace(text[begin])) break;
      ++begin;
      continue;
    }
    const DecodedChar c = decodeUTF8(text, begin);
    if (c.Code < 0 || !isWhiteSpace(static_cast<char32_t>(c.Code))) break;
    begin += c.Size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    if (isASCII(text[end - 1])) {  // never the tail of a longer character
      if (!isASCIISpace(text[end - 1])) break;
      --end;
      continue;
    }
    // Step back to the start of the last character: at most four bytes, continuation bytes
    // are 10xxxxxx.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedChar c = decodeUTF8(text, start);
    if (c.Code < 0 || start + c.Size != end || !isWhiteSpace(static_cast<char32_t>(c.Code))) {
      break;
    }
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string toLowerSimple(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (isASCII(text[at])) {
      out.push_back(lowerASCII(text[at]));
      ++at;
      continue;
    }
    const DecodedChar c = decodeUTF8(text, at);
    if (c.Code < 0) {
      out.push_back(text[at]);
    } else {
      appendUTF8(out, static_cast<int>(simpleLowercase(static_cast<char32_t>(c.Code))));
    }
    at += c.Size;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isASCII(a[i]) && isASCII(b[j])) {
      if (lowerASCII(a[i]) != lowerASCII(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    const DecodedChar x = decodeUTF8(a, i);
    const DecodedChar y = decodeUTF8(b, j);
    if (x.Code < 0 || y.Code < 0) {
      if (x.Code >= 0 || y.Code >= 0 || a[i] != b[j]) return false;
    } else if (x.Code != y.Code && simpleCaseFold(static_cast<char32_t>(x.Code)) !=
                                       simpleCaseFold(static_cast<char32_t>(y.Code))) {
      return false;
    }
    i += x.Size;
    j += y.Size;
  }
  return i == a.size() && j == b.size();
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Every answer the bridge reads passes through here, and it is nearly all ASCII: valid runs
  // are copied whole, and only bytes from 0x80 up are decoded.
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const DecodedChar c = decodeUTF8(text, at);
    if (c.Code < 0) {
      out.append(text.substr(copied, at - copied)).append("\xEF\xBF\xBD");
      copied = at + c.Size;
    }
    at += c.Size;
  }
  out.append(text.substr(copied));
  return out;
}

namespace {

bool isPrintable(int code) {
  if (code == ' ') return true;
  // Letters, marks, numbers, punctuation and symbols; not separators, controls, format
  // characters, surrogates, private use or unassigned code points.
  switch (generalCategory(static_cast<char32_t>(code))) {
    case GeneralCategory::Lu:
    case GeneralCategory::Ll:
    case GeneralCategory::Lt:
    case GeneralCategory::Lm:
    case GeneralCategory::Lo:
    case GeneralCategory::Mn:
    case GeneralCategory::Mc:
    case GeneralCategory::Me:
    case GeneralCategory::Nd:
    case GeneralCategory::Nl:
    case GeneralCategory::No:
    case GeneralCategory::Pc:
    case GeneralCategory::Pd:
    case GeneralCategory::Ps:
    case GeneralCategory::Pe:
    case GeneralCategory::Pi:
    case GeneralCategory::Pf:
    case GeneralCategory::Po:
    case GeneralCategory::Sm:
    case GeneralCategory::Sc:
    case GeneralCategory::Sk:
    case GeneralCategory::So:
      return true;
    default:
      return false;
  }
}

// The escape of a character that is not written as it is.
void appendEscape(std::string& out, int code) {
  switch (code) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      if (code < 0x20 || code == 0x7F) {
        out.append("\\x");
        appendHex(out, static_cast<unsigned>(code), 2);
      } else if (code < 0x10000) {
        out.append("\\u");
        appendHex(out, static_cast<unsigned>(code), 4);
      } else {
        out.append("\\U");
        appendHex(out, static_cast<unsigned>(code), 8);
      }
  }
}

void appendInvalidByte(std::string& out, char byte) {
  out.append("\\x");
  appendHex(out, static_cast<unsigned char>(byte), 2);
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const DecodedChar c = decodeUTF8(text, at);
    if (c.Code < 0) {
      appendInvalidByte(out, text[at]);
    } else if (c.Code == '"' || c.Code == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c.Code));
    } else if (isPrintable(c.Code)) {
      out.append(text.substr(at, c.Size));
    } else {
      appendEscape(out, c.Code);
    }
    at += c.Size;
  }
  out.push_back('"');
  return out;
}

bool isEscapedOnConsole(int code) {
  if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return true;
  if (code < 0xA0) return false;
  // Format characters act on the text around them without showing: the bidirectional
  // overrides, embeddings, isolates and marks reorder what a terminal shows (a name can then
  // read as another), and the zero-width ones hide a difference. The line and paragraph
  // separators break a line for some terminals and not for others.
  switch (generalCategory(static_cast<char32_t>(code))) {
    case GeneralCategory::Cf:
    case GeneralCategory::Zl:
    case GeneralCategory::Zp:
      return true;
    default:
      return false;
  }
}

std::string escapeControls(std::string_view text) {
  std::string out;
  appendEscapedControls(out, text);
  return out;
}

void appendEscapedControls(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  // Nearly every line is printable ASCII: runs of plain text are copied whole.
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++at;
      continue;
    }
    const DecodedChar c = decodeUTF8(text, at);
    const bool control = c.Code >= 0 && isEscapedOnConsole(c.Code);
    if (c.Code >= 0 && !control) {
      at += c.Size;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    if (control) {
      appendEscape(out, c.Code);
    } else {
      appendInvalidByte(out, text[at]);
    }
    at += c.Size;
    copied = at;
  }
  out.append(text.substr(copied));
}

namespace {

// The character at `at` as escapeControls writes it.
void appendForConsole(std::string& out, std::string_view text, std::size_t at, DecodedChar c) {
  if (c.Code < 0) {
    appendInvalidByte(out, text[at]);
  } else if (isEscapedOnConsole(c.Code)) {
    appendEscape(out, c.Code);
  } else {
    out.append(text.substr(at, c.Size));
  }
}

bool isPlainShellByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:@%+=,").find(c) != std::string_view::npos;
}

}  // namespace

std::string escapeControlsWithin(std::string_view text, std::size_t most) {
  std::string whole = escapeControls(text);
  if (whole.size() <= most) return whole;
  constexpr std::string_view kEllipsis = "\u2026";
  const std::size_t room = most < kEllipsis.size() ? 0 : most - kEllipsis.size();
  std::string out;
  std::string piece;
  for (std::size_t at = 0; at < text.size();) {
    const DecodedChar c = decodeUTF8(text, at);
    piece.clear();
    appendForConsole(piece, text, at, c);
    if (out.size() + piece.size() > room) break;
    out.append(piece);
    at += c.Size;
  }
  out.append(kEllipsis);
  return out;
}

std::string shellWord(std::string_view text) {
  if (!text.empty() && std::all_of(text.begin(), text.end(), isPlainShellByte)) {
    return std::string(text);
  }
  if (escapeControls(text) == text) {
    std::string out = "'";
    for (const char c : text) {
      if (c == '\'') {
        out.append("'\\''");
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
    return out;
  }
  // $'...' reads \n, \xNN, \uNNNN and \UNNNNNNNN as escapeControls writes them; a backslash and
  // a quote of the text need one of their own.
  std::string out = "$'";
  for (std::size_t at = 0; at < text.size();) {
    const DecodedChar c = decodeUTF8(text, at);
    if (c.Code == '\\' || c.Code == '\'') out.push_back('\\');
    appendForConsole(out, text, at, c);
    at += c.Size;
  }
  out.push_back('\'');
  return out;
}
