// The project's own JSON writer: no library writes this escaped, shortest-number form.
#include "common/json_write.h"

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace {

// An ASCII character that a JSON string holds unescaped in our form.
bool isPlainASCII(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t at = 0; at < text.size();) {
    // Runs of ASCII that stay as they are go in whole: names, states and ids are nearly all.
    std::size_t plain = at;
    while (plain < text.size() && isPlainASCII(text[plain])) ++plain;
    if (plain > at) {
      out.append(text.substr(at, plain - at));
      at = plain;
      continue;
    }
    const DecodedChar c = decodeUTF8(text, at);
    switch (c.Code) {
      case -1:
        out.append("\\ufffd");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '<':
        out.append("\\u003c");
        break;
      case '>':
        out.append("\\u003e");
        break;
      case '&':
        out.append("\\u0026");
        break;
      case 0x2028:
        out.append("\\u2028");
        break;
      case 0x2029:
        out.append("\\u2029");
        break;
      default:
        if (c.Code < 0x20) {
          out.append("\\u");
          appendHex(out, static_cast<unsigned>(c.Code), 4);
        } else {
          out.append(text.substr(at, c.Size));
        }
    }
    at += c.Size;
  }
  out.push_back('"');
}

std::string consoleSafeJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  std::size_t copied = 0;
  for (std::size_t at = 0; at < json.size();) {
    const DecodedChar c = decodeUTF8(json, at);
    // The writer escapes the C0 controls inside strings and replaces bytes that are not UTF-8,
    // so a C0 control here is a line end between documents, kept; JSON's own punctuation is
    // ASCII, so whatever else is escaped stands inside a string.
    if (c.Code < 0x20 || !isEscapedOnConsole(c.Code)) {
      at += c.Size;
      continue;
    }
    out.append(json.substr(copied, at - copied));
    const auto code = static_cast<unsigned>(c.Code);
    out.append("\\u");
    if (code < 0x10000) {
      appendHex(out, code, 4);
    } else {  // a format character of a supplementary plane, such as the tags from U+E0001
      appendHex(out, 0xD800 + ((code - 0x10000) >> 10), 4);
      out.append("\\u");
      appendHex(out, 0xDC00 + ((code - 0x10000) & 0x3FF), 4);
    }
    at += c.Size;
    copied = at;
  }
  out.append(json.substr(copied));
  return out;
}

void appendJsonNumber(std::string& out, double value) {
  // Most numbers (temperatures, targets) are plain and small: below 2^53 every integer is a
  // double, so the shortest text that reads back as the value holds all its integer digits,
  // and to_chars's shortest form, when it chooses the plain notation, is exactly ours.
  char buffer[64];
  const double size = std::fabs(value);
  if (size >= 1e-6 && size < 9007199254740992.0) {
    const auto [end, failed] = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, failed == std::errc{} ? end - buffer : 0);
    if (!text.empty() && text.find('e') == std::string_view::npos) {
      out.append(text);
      return;
    }
  }
  // Otherwise the shortest significant digits that read back as the same double come from the
  // shortest scientific form; they are then laid out in the plain or the exponent notation.
  // to_chars in fixed notation would write the exact binary value instead (2^60 as
  // 1152921504606846976, not 1152921504606847000).
  const auto [end, failed] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (failed != std::errc{}) {  // cannot happen for a finite double and 64 bytes
    out.append("0");
    return;
  }
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(1, text.front());
  if (e > 1) digits.append(text.substr(2, e - 2));  // "d.ddd": the digits after the point
  std::string_view exponentText = text.substr(e + 1);
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  const double magnitude = std::fabs(value);
  if (magnitude == 0) {
    out.push_back('0');
  } else if (magnitude >= 1e-6 && magnitude < 1e21) {
    const int point = exponent + 1;  // how many digits stand before the decimal point
    const auto count = static_cast<int>(digits.size());
    if (point <= 0) {
      out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
    } else if (point >= count) {
      out.append(digits).append(static_cast<std::size_t>(point - count), '0');
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else {
    out.push_back(digits.front());
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append(exponent < 0 ? "e-" : "e+")
        .append(std::to_string(exponent < 0 ? -exponent : exponent));
  }
}

void appendJsonInteger(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendJsonOptional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    appendJsonString(out, *text);
  } else {
    out.append("null");
  }
}

void appendJsonOptional(std::string& out, const std::optional<double>& value) {
  if (value) {
    appendJsonNumber(out, *value);
  } else {
    out.append("null");
  }
}

void appendJsonOptional(std::string& out, const std::optional<std::int64_t>& value) {
  if (value) {
    appendJsonInteger(out, *value);
  } else {
    out.append("null");
  }
}
