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
  static constexpr char kHex[] = "0123456789abcdef";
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
      case -1: out.append("\\ufffd"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      case 0x2028: out.append("\\u2028"); break;
      case 0x2029: out.append("\\u2029"); break;
      default:
        if (c.Code < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c.Code >> 4]);
          out.push_back(kHex[c.Code & 0xF]);
        } else {
          out.append(text.substr(at, c.Size));
        }
    }
    at += c.Size;
  }
  out.push_back('"');
}

void appendJsonNumber(std::string& out, double value) {
  char buffer[64];
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  // Without a precision, to_chars gives the shortest text that reads back as the same double.
  const auto [end, failed] = std::to_chars(
      buffer, buffer + sizeof buffer, value,
      plain ? std::chars_format::fixed : std::chars_format::scientific);
  if (failed != std::errc{}) {  // cannot happen for a finite double and 64 bytes
    out.append("0");
    return;
  }
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out.append(text);
    return;
  }
  // to_chars writes at least two exponent digits ("1e-07"); ours has no leading zeros.
  out.append(text.substr(0, e + 2));
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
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
