// Unicode rules come from ICU's character properties; nothing here holds a table of its own.
#include "common/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

DecodedChar decodeUTF8(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto index = static_cast<std::int32_t>(at);
  UChar32 code = 0;
  U8_NEXT(bytes, index, length, code);  // ICU rejects overlong forms and surrogates
  if (code < 0) return {-1, 1};
  return {static_cast<int>(code), static_cast<std::size_t>(index) - at};
}

void appendUTF8(std::string& out, int code) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  UBool failed = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, U8_MAX_LENGTH, code, failed);
  if (failed) {
    out.append("\xEF\xBF\xBD");
    return;
  }
  out.append(buffer, static_cast<std::size_t>(length));
}

namespace {

// Nearly every text the bridge handles is ASCII, where Unicode's answers are short enough to
// write down: asking ICU costs a call per character and brings its tables into memory.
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
    if (c.Code < 0 || !u_isUWhiteSpace(c.Code)) break;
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
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedChar c = decodeUTF8(text, start);
    if (c.Code < 0 || start + c.Size != end || !u_isUWhiteSpace(c.Code)) break;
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
      appendUTF8(out, static_cast<int>(u_tolower(c.Code)));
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
    } else if (x.Code != y.Code &&
               u_foldCase(x.Code, U_FOLD_CASE_DEFAULT) != u_foldCase(y.Code, U_FOLD_CASE_DEFAULT)) {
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
  switch (u_charType(code)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// The escape of a character that is not written as it is.
void appendEscape(std::string& out, int code) {
  switch (code) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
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

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Nearly every line is printable ASCII: runs of plain text are copied whole.
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++at;
      continue;
    }
    const DecodedChar c = decodeUTF8(text, at);
    const bool control = c.Code >= 0 && (c.Code < 0x20 || (c.Code >= 0x7F && c.Code < 0xA0));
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
  return out;
}
