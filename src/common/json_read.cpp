// Strict JSON reading on nlohmann/json, with the key matching and type rules of our records.
#include "common/json_read.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/text.h"

Result<Json> parseJson(std::string_view text) {
  // nlohmann skips a byte order mark silently; a document that starts with one is not JSON.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return makeError("invalid JSON: byte order mark before the value", ErrorKind::Invalid);
  }
  const std::string valid = toValidUTF8(text);
  try {
    return Json::parse(valid);  // strict: only white space may follow the value
  } catch (const Json::exception& e) {
    std::string message = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ...; last read: '...'":
    // keep the reader's description, but neither its internal prefix nor an echo of the input.
    if (const auto close = message.find("] "); message.rfind('[', 0) == 0 && close != std::string::npos) {
      message.erase(0, close + 2);
    }
    if (const auto echo = message.find("; last read:"); echo != std::string::npos) {
      message.erase(echo);
    }
    return makeError("invalid JSON: " + message, ErrorKind::Invalid);
  }
}

namespace {

// A quick reader for the plain JSON that printers and the website send, which stores only the
// members a reader looks at. It gives up, returning nothing, at anything it does not read
// itself: a syntax error, a \u escape, bytes that are not UTF-8, an integer beyond 64 bits, a
// number that a double does not hold. parseJson then reads the text again, so that every error
// and every rare form is nlohmann's own; what this reader accepts, nlohmann accepts as well
// and reads to the same values.
struct Scanner {
  const char* At = nullptr;
  const char* End = nullptr;
  std::string Decoded{};  // the last string that held escapes, unescaped
  bool ASCII = true;      // the last string was all ASCII
};

// An object or array being read. Node is where it is stored, or nullptr when it is only checked.
struct OpenValue {
  Json* Node = nullptr;
  std::span<const JsonKeep> Keep{};
  bool Whole = false;
  bool IsObject = false;
};

// Where the next value goes (nullptr: checked only) and what of it to keep.
struct Slot {
  Json* Node = nullptr;
  std::span<const JsonKeep> Keep{};
  bool Whole = false;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void skipSpace(Scanner& in) {
  while (in.At != in.End && (*in.At == ' ' || *in.At == '\n' || *in.At == '\r' || *in.At == '\t')) {
    ++in.At;
  }
}

// Steps over one character inside a string that needs no unescaping: false for a control
// character or bytes that are not UTF-8.
bool stepPlain(Scanner& in) {
  const auto byte = static_cast<unsigned char>(*in.At);
  if (byte < 0x20) return false;
  if (byte < 0x80) {
    ++in.At;
    return true;
  }
  const DecodedChar c =
      decodeUTF8(std::string_view(in.At, static_cast<std::size_t>(in.End - in.At)), 0);
  if (c.Code < 0) return false;
  in.At += c.Size;
  return true;
}

// Reads the string whose opening quote is at In.At. The text is a view into the input, or into
// In.Decoded when it held escapes; it stays valid until the next string is read.
bool scanString(Scanner& in, std::string_view& text) {
  const char* start = ++in.At;
  in.ASCII = true;
  while (in.At != in.End && *in.At != '"' && *in.At != '\\') {
    const auto byte = static_cast<unsigned char>(*in.At);
    if (byte >= 0x20 && byte < 0x80) {
      ++in.At;
      continue;
    }
    in.ASCII = false;
    if (!stepPlain(in)) return false;
  }
  if (in.At == in.End) return false;
  if (*in.At == '"') {
    text = std::string_view(start, static_cast<std::size_t>(in.At - start));
    ++in.At;
    return true;
  }
  in.Decoded.assign(start, in.At);
  while (in.At != in.End && *in.At != '"') {
    if (*in.At != '\\') {
      const char* from = in.At;
      in.ASCII = in.ASCII && static_cast<unsigned char>(*from) < 0x80;
      if (!stepPlain(in)) return false;
      in.Decoded.append(from, in.At);
      continue;
    }
    if (++in.At == in.End) return false;
    switch (*in.At) {
      case '"': in.Decoded.push_back('"'); break;
      case '\\': in.Decoded.push_back('\\'); break;
      case '/': in.Decoded.push_back('/'); break;
      case 'b': in.Decoded.push_back('\b'); break;
      case 'f': in.Decoded.push_back('\f'); break;
      case 'n': in.Decoded.push_back('\n'); break;
      case 'r': in.Decoded.push_back('\r'); break;
      case 't': in.Decoded.push_back('\t'); break;
      default: return false;  // \u with its surrogate rules, or no escape at all
    }
    ++in.At;
  }
  if (in.At == in.End) return false;
  ++in.At;
  text = in.Decoded;
  return true;
}

// Reads a number in JSON's form into `into` (when it is not null) with nlohmann's types: an
// integer without a sign as unsigned, with a minus sign as signed, anything with a fraction or
// an exponent as a double. Whatever follows the number is the caller's to judge ("01", "1.").
bool scanNumber(Scanner& in, Json* into) {
  const char* start = in.At;
  if (*in.At == '-') ++in.At;
  if (in.At == in.End || !isDigit(*in.At)) return false;
  const char* digits = in.At;
  if (*in.At++ != '0') {
    while (in.At != in.End && isDigit(*in.At)) ++in.At;
  }
  const auto wholeDigits = in.At - digits;
  bool integral = true;
  bool exponent = false;
  if (in.At != in.End && *in.At == '.') {
    integral = false;
    if (++in.At == in.End || !isDigit(*in.At)) return false;
    while (in.At != in.End && isDigit(*in.At)) ++in.At;
  }
  if (in.At != in.End && (*in.At == 'e' || *in.At == 'E')) {
    integral = false;
    exponent = true;
    if (++in.At != in.End && (*in.At == '+' || *in.At == '-')) ++in.At;
    if (in.At == in.End || !isDigit(*in.At)) return false;
    while (in.At != in.End && isDigit(*in.At)) ++in.At;
  }
  // A number that is only checked need not be converted when it cannot leave a double's range:
  // without an exponent that takes 309 digits before the point.
  if (into == nullptr && !exponent && wholeDigits < 300) return true;
  // Out of range, nlohmann reads an integer as a double and refuses a double that is not
  // finite: both are left to it. from_chars rounds a double exactly as strtod does.
  if (integral && *start == '-') {
    std::int64_t value = 0;
    const auto [stop, failure] = std::from_chars(start, in.At, value);
    if (failure != std::errc() || stop != in.At) return false;
    if (into != nullptr) *into = value;
  } else if (integral) {
    std::uint64_t value = 0;
    const auto [stop, failure] = std::from_chars(start, in.At, value);
    if (failure != std::errc() || stop != in.At) return false;
    if (into != nullptr) *into = value;
  } else {
    double value = 0;
    const auto [stop, failure] = std::from_chars(start, in.At, value);
    if (failure != std::errc() || stop != in.At || !std::isfinite(value)) return false;
    if (into != nullptr) *into = value;
  }
  return true;
}

bool scanWord(Scanner& in, std::string_view word) {
  if (static_cast<std::size_t>(in.End - in.At) < word.size() ||
      std::memcmp(in.At, word.data(), word.size()) != 0) {
    return false;
  }
  in.At += word.size();
  return true;
}

// Whether findField would match `key` to `name`, an ASCII name. Most keys are ASCII and either
// equal to a name or of another length, and case folding maps ASCII to ASCII byte for byte:
// those need no caseless comparison.
bool keyMatches(std::string_view key, bool asciiKey, std::string_view name) {
  if (key == name) return true;
  if (asciiKey && key.size() != name.size()) return false;
  return equalFold(key, name);
}

// Reads a member's key and colon and says where its value goes.
bool scanKey(Scanner& in, const OpenValue& object, Slot& slot) {
  skipSpace(in);
  std::string_view key;
  if (in.At == in.End || *in.At != '"' || !scanString(in, key)) return false;
  skipSpace(in);
  if (in.At == in.End || *in.At != ':') return false;
  ++in.At;
  slot = Slot{};
  if (object.Node == nullptr) return true;
  if (object.Whole) {
    slot = Slot{&(*object.Node)[std::string(key)], {}, true};
    return true;
  }
  const bool asciiKey = in.ASCII;
  for (const JsonKeep& entry : object.Keep) {
    if (entry.Name.empty() || keyMatches(key, asciiKey, entry.Name)) {
      // A repeated key replaces the earlier value, as in nlohmann's document.
      slot = Slot{&(*object.Node)[std::string(key)], entry.Inside, entry.Inside.empty()};
      return true;
    }
  }
  return true;
}

Slot elementSlot(const OpenValue& array) {
  if (array.Node == nullptr) return Slot{};
  return Slot{&array.Node->get_ref<Json::array_t&>().emplace_back(), array.Keep, array.Whole};
}

std::optional<Json> scanKept(std::string_view text, std::span<const JsonKeep> keep) {
  Scanner in{text.data(), text.data() + text.size()};
  Json root;
  std::vector<OpenValue> open;
  Slot slot{&root, keep, false};
  for (;;) {
    skipSpace(in);
    if (in.At == in.End) return std::nullopt;
    const char first = *in.At;
    if (first == '{' || first == '[') {
      const bool isObject = first == '{';
      ++in.At;
      if (slot.Node != nullptr) *slot.Node = isObject ? Json::object() : Json::array();
      open.push_back({slot.Node, slot.Keep, slot.Whole, isObject});
      skipSpace(in);
      if (in.At != in.End && *in.At == (isObject ? '}' : ']')) {
        ++in.At;
        open.pop_back();
      } else {
        if (isObject && !scanKey(in, open.back(), slot)) return std::nullopt;
        if (!isObject) slot = elementSlot(open.back());
        continue;
      }
    } else if (first == '"') {
      std::string_view value;
      if (!scanString(in, value)) return std::nullopt;
      if (slot.Node != nullptr) *slot.Node = std::string(value);
    } else if (first == '-' || isDigit(first)) {
      if (!scanNumber(in, slot.Node)) return std::nullopt;
    } else if (scanWord(in, "true")) {
      if (slot.Node != nullptr) *slot.Node = true;
    } else if (scanWord(in, "false")) {
      if (slot.Node != nullptr) *slot.Node = false;
    } else if (scanWord(in, "null")) {
      if (slot.Node != nullptr) *slot.Node = nullptr;
    } else {
      return std::nullopt;
    }
    // A value has ended: close what ends with it, then go on to the next member or element.
    for (;;) {
      skipSpace(in);
      if (open.empty()) {
        if (in.At != in.End) return std::nullopt;
        return root;
      }
      if (in.At == in.End) return std::nullopt;
      const OpenValue& inner = open.back();
      if (*in.At == (inner.IsObject ? '}' : ']')) {
        ++in.At;
        open.pop_back();
        continue;
      }
      if (*in.At != ',') return std::nullopt;
      ++in.At;
      if (inner.IsObject && !scanKey(in, inner, slot)) return std::nullopt;
      if (!inner.IsObject) slot = elementSlot(inner);
      break;
    }
  }
}

}  // namespace

Result<Json> parseJsonKept(std::string_view text, std::span<const JsonKeep> keep) {
  if (std::optional<Json> kept = scanKept(text, keep)) return std::move(*kept);
  return parseJson(text);
}

const Json* findField(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (const auto exact = object.find(name); exact != object.end()) return &*exact;
  for (const auto& [key, value] : object.items()) {
    if (equalFold(key, name)) return &value;
  }
  return nullptr;
}

namespace {

const char* typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "not a JSON value";
  }
}

}  // namespace

void recordTypeError(JsonDecoder& decoder, std::string_view what, const Json& value,
                     std::string_view expected) {
  if (decoder.FirstError) return;
  std::string message = "invalid JSON: \"";
  message.append(what).append("\" is ").append(typeName(value)).append(", not ").append(expected);
  decoder.FirstError = makeError(std::move(message), ErrorKind::Invalid);
}

void readText(JsonDecoder& decoder, const Json& object, std::string_view name, std::string& out) {
  const Json* value = findField(object, name);
  if (value == nullptr || value->is_null()) return;
  if (!value->is_string()) return recordTypeError(decoder, name, *value, "a string");
  out = value->get_ref<const std::string&>();
}

void readInt64(JsonDecoder& decoder, const Json& object, std::string_view name, std::int64_t& out) {
  const Json* value = findField(object, name);
  if (value == nullptr || value->is_null()) return;
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    out = value->get<std::int64_t>();
  } else if (value->is_number_unsigned() &&
             value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(value->get<std::uint64_t>());
  } else {
    recordTypeError(decoder, name, *value, "an integer within 64 bits");
  }
}

void readNumber(JsonDecoder& decoder, const Json& object, std::string_view name,
                std::optional<double>& out) {
  const Json* value = findField(object, name);
  if (value == nullptr || value->is_null()) return;
  if (!value->is_number()) return recordTypeError(decoder, name, *value, "a number");
  out = value->get<double>();
}

void readBool(JsonDecoder& decoder, const Json& object, std::string_view name, bool& out) {
  const Json* value = findField(object, name);
  if (value == nullptr || value->is_null()) return;
  if (!value->is_boolean()) return recordTypeError(decoder, name, *value, "a boolean");
  out = value->get<bool>();
}

const Json* readObject(JsonDecoder& decoder, const Json& object, std::string_view name) {
  const Json* value = findField(object, name);
  if (value == nullptr) return nullptr;
  return isObjectOrNull(decoder, *value, name) && value->is_object() ? value : nullptr;
}

bool isObjectOrNull(JsonDecoder& decoder, const Json& value, std::string_view what) {
  if (value.is_object() || value.is_null()) return true;
  recordTypeError(decoder, what, value, "an object");
  return false;
}
