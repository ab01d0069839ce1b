// JSON reading on RapidJSON's streaming reader, with the rules of our records on top.
#include "common/json_read.h"

#include <locale.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.h"

namespace {

// RapidJSON checks every byte of the text in one pass, without recursion in its iterative mode,
// and hands over numbers as their text and strings decoded in place. Where its reading differs
// from ours, the text is prepared first:
// - a NUL byte ends RapidJSON's input, so that whatever follows one would go unread: refused;
// - a byte order mark is refused by RapidJSON already, and so is every other byte that is not
//   JSON outside a string;
// - bytes inside a string that are not valid UTF-8 become U+FFFD;
// - an escape of half a surrogate pair fails RapidJSON's whole document (a high half alone) or
//   comes out as invalid UTF-8 (a low half alone): it becomes the escape of U+FFFD, of the
//   same length;
// - a number beyond the range of a double fails RapidJSON's whole document even when numbers
//   are handed over as text: such a number becomes 0 with an exponent of zeros, of the same
//   length, and its own text is kept at the same place in a second copy, where a field that
//   reads it finds it. Only a field decides whether a number is in range.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

struct Prepared {
  std::string Work{};          // what RapidJSON reads and decodes in place
  std::string NumberTexts{};   // empty, or Work with the replaced numbers as they were
  std::string_view Refusal{};  // why the text is no JSON value before RapidJSON sees it
};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the four hexadecimal digits at `at`, or -1.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    if (!isHexDigit(c)) return -1;
    value = value * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `run` is one JSON number that RapidJSON would refuse as too big for a double: more
// than 300 digits before the point, or a positive exponent of 100 or more. Numbers that come
// close are replaced too, which costs only the copy.
bool isHugeNumber(std::string_view run) {
  std::size_t at = run.size() > 0 && run[0] == '-' ? 1 : 0;
  const std::size_t intStart = at;
  while (at < run.size() && isDigit(run[at])) ++at;
  const std::size_t intDigits = at - intStart;
  if (intDigits == 0 || (intDigits > 1 && run[intStart] == '0')) return false;
  if (at < run.size() && run[at] == '.') {
    const std::size_t fracStart = ++at;
    while (at < run.size() && isDigit(run[at])) ++at;
    if (at == fracStart) return false;
  }
  bool hugeExponent = false;
  if (at < run.size() && (run[at] == 'e' || run[at] == 'E')) {
    ++at;
    bool negative = false;
    if (at < run.size() && (run[at] == '+' || run[at] == '-')) negative = run[at++] == '-';
    const std::size_t expStart = at;
    while (at < run.size() && run[at] == '0') ++at;
    const std::size_t significant = at;
    while (at < run.size() && isDigit(run[at])) ++at;
    if (at == expStart) return false;
    hugeExponent = !negative && at - significant >= 3;
  }
  return at == run.size() && (intDigits > 300 || hugeExponent);
}

Prepared prepare(std::string_view text) {
  Prepared prepared;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    prepared.Refusal = "a NUL byte in the text";
    return prepared;
  }
  std::string& out = prepared.Work;
  std::string& numbers = prepared.NumberTexts;
  bool keepNumbers = false;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this index is in `out`
  const auto emitUpTo = [&](std::size_t end) {
    out.append(text, copied, end - copied);
    if (keepNumbers) numbers.append(text, copied, end - copied);
    copied = end;
  };
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    const char c = text[at];
    if (c == '"') {
      for (++at; at < size && text[at] != '"';) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\\') {
          if (at + 1 < size && text[at + 1] == 'u') {
            const int code = hex4(text, at + 2);
            bool lone = false;
            if (code >= 0xD800 && code <= 0xDBFF) {
              const bool paired = at + 7 < size && text[at + 6] == '\\' && text[at + 7] == 'u';
              const int low = paired ? hex4(text, at + 8) : -1;
              if (low >= 0xDC00 && low <= 0xDFFF) {
                at += 12;
                continue;
              }
              lone = true;
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
              lone = true;
            }
            if (lone) {
              emitUpTo(at + 2);
              out.append("FFFD");
              if (keepNumbers) numbers.append("FFFD");
              copied = at + 6;
            }
            at += code >= 0 ? 6 : 2;
          } else {
            at += 2;
          }
        } else if (byte < 0x80) {
          ++at;
        } else {
          const DecodedChar decoded = decodeUTF8(text, at);
          if (decoded.Code < 0) {
            emitUpTo(at);
            out.append("\xEF\xBF\xBD");
            if (keepNumbers) numbers.append("\xEF\xBF\xBD");
            copied = at + 1;
          }
          at += decoded.Size;
        }
      }
      ++at;  // the closing quotation mark
    } else if (c == '-' || isDigit(c)) {
      std::size_t end = at + 1;
      while (end < size && (isDigit(text[end]) || text[end] == '.' || text[end] == 'e' ||
                            text[end] == 'E' || text[end] == '+' || text[end] == '-')) {
        ++end;
      }
      if (isHugeNumber(text.substr(at, end - at))) {
        emitUpTo(at);
        if (!keepNumbers) {
          numbers = out;
          keepNumbers = true;
        }
        numbers.append(text, at, end - at);
        out.append("0e").append(end - at - 2, '0');
        copied = end;
      }
      at = end;
    } else {
      ++at;
    }
  }
  emitUpTo(size);
  return prepared;
}

enum class ValueType { Null, Boolean, Number, String, Object, Array };

const char* typeName(ValueType type) {
  switch (type) {
    case ValueType::Null:
      return "null";
    case ValueType::Boolean:
      return "a boolean";
    case ValueType::Number:
      return "a number";
    case ValueType::String:
      return "a string";
    case ValueType::Object:
      return "an object";
    case ValueType::Array:
      return "an array";
  }
  return "a value";
}

// What a destination takes, for messages.
const char* expectedName(const JsonInto& into) {
  switch (into.index()) {
    case 0:
    case 1:
      return "a string";
    case 2:
    case 3:
      return "an integer within 64 bits";
    case 4:
      return "a number";
    case 5:
      return "a boolean";
    case 6:
      return "an object";
    default:
      return std::get<JsonEach>(into).IsMap ? "an object" : "an array";
  }
}

// A JSON integer: digits with an optional minus, within the signed 64-bit range.
bool parseInteger(std::string_view text, std::int64_t& out) {
  const char* end = text.data() + text.size();
  std::int64_t value = 0;
  const auto [stop, fault] = std::from_chars(text.data(), end, value);
  if (fault != std::errc() || stop != end) return false;
  out = value;
  return true;
}

locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// A JSON number as the nearest double; false when it lies beyond the double range.
bool parseDouble(std::string_view text, double& out) {
  const char* end = text.data() + text.size();
  double value = 0;
  const auto [stop, fault] = std::from_chars(text.data(), end, value);
  if (fault == std::errc() && stop == end) {
    out = value;
    return true;
  }
  if (fault != std::errc::result_out_of_range) return false;
  // from_chars reports a number too small for a double like one too large; only the large one
  // is out of range, and strtod tells them apart (the C locale: the point is a full stop).
  const std::string copy(text);
  value = strtod_l(copy.c_str(), nullptr, cLocale());
  if (!std::isfinite(value)) return false;
  out = value;
  return true;
}

const JsonField* matchField(std::span<const JsonField> fields, std::string_view key) {
  for (const JsonField& field : fields) {
    if (field.Key == key) return &field;
  }
  // Most keys of an answer match no field. Field names are ASCII, which folds to ASCII byte for
  // byte, so an ASCII key of another length can never match one.
  bool ascii = true;
  for (const char c : key) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  for (const JsonField& field : fields) {
    if (ascii && key.size() != field.Key.size()) continue;
    if (equalFold(key, field.Key)) return &field;
  }
  return nullptr;
}

// An object or array being read into a destination; values that no field reads are skipped
// with a count of levels, and no frame.
struct Frame {
  enum class Kind { Record, Array, Map };
  Kind Type = Kind::Record;
  std::span<const JsonField> Fields{};  // a record's own fields, or its elements' fields
  const JsonEach* Each = nullptr;       // a collection, or the one this record is an element of
  std::string_view Name{};              // a collection's key, for messages
  std::string_view Key{};               // in a map, and in an element of one: the entry's key
  const JsonField* Next = nullptr;      // in a record: the field the coming value goes to
};

// RapidJSON's handler: every value goes where the innermost frame says.
struct Decoder {
  std::span<const JsonField> RootFields{};
  std::string_view RootName{};
  const char* Work = nullptr;
  const char* NumberTexts = nullptr;  // nullptr: number texts are read where they stand
  std::vector<Frame> Stack{};
  int Depth = 0;
  std::size_t Skipping = 0;  // levels of a value that no field reads
  bool TooDeep = false;
  MaybeError FirstError{};

  void typeError(std::string_view what, ValueType got, std::string_view expected) {
    if (FirstError) return;
    std::string message = "invalid JSON: \"";
    message.append(what).append("\" is ").append(typeName(got)).append(", not ");
    message.append(expected);
    FirstError = makeError(std::move(message));
  }
  void rangeError(std::string_view what) {
    if (FirstError) return;
    std::string message = "invalid JSON: \"";
    message.append(what).append("\" is a number beyond the range of a double");
    FirstError = makeError(std::move(message));
  }

  // An element is named by its key in a map, by the collection's key in an array.
  static std::string_view elementName(const Frame& collection) {
    return collection.Type == Frame::Kind::Map ? collection.Key : collection.Name;
  }

  // Where the value that starts now goes.
  struct Place {
    enum class Kind { Root, Field, Element, Skipped };
    Kind Type = Kind::Skipped;
    const JsonField* Field = nullptr;
    const Frame* Collection = nullptr;
  };
  Place take() {
    if (Stack.empty()) return {Place::Kind::Root};
    Frame& top = Stack.back();
    if (top.Type != Frame::Kind::Record) return {Place::Kind::Element, nullptr, &top};
    const JsonField* field = std::exchange(top.Next, nullptr);
    return {field != nullptr ? Place::Kind::Field : Place::Kind::Skipped, field};
  }

  void keep(const JsonEach& each, std::string_view key) { each.Keep(each.Owner, key); }

  bool scalar(ValueType type, std::string_view text, bool flag) {
    if (Skipping > 0) return true;
    const Place place = take();
    switch (place.Type) {
      case Place::Kind::Skipped:
        return true;
      case Place::Kind::Root:
        if (type != ValueType::Null) typeError(RootName, type, "an object");
        return true;
      case Place::Kind::Element:
        if (type == ValueType::Null) {
          keep(*place.Collection->Each, place.Collection->Key);
        } else {
          typeError(elementName(*place.Collection), type, "an object");
        }
        return true;
      case Place::Kind::Field:
        store(*place.Field, type, text, flag);
        return true;
    }
    return true;
  }

  void store(const JsonField& field, ValueType type, std::string_view text, bool flag) {
    if (type == ValueType::Null) return;
    const JsonInto& into = field.Into;
    bool stored = true;
    if (type == ValueType::String && into.index() == 0) {
      std::get<0>(into)->assign(text);
    } else if (type == ValueType::String && into.index() == 1) {
      std::get<1>(into)->emplace(text);
    } else if (type == ValueType::Boolean && into.index() == 5) {
      *std::get<5>(into) = flag;
    } else if (type == ValueType::Number && (into.index() == 2 || into.index() == 3)) {
      std::int64_t value = 0;
      stored = parseInteger(text, value);
      if (stored && into.index() == 2) *std::get<2>(into) = value;
      if (stored && into.index() == 3) *std::get<3>(into) = value;
    } else if (type == ValueType::Number && into.index() == 4) {
      double value = 0;
      if (parseDouble(text, value)) {
        *std::get<4>(into) = value;
      } else if (!field.Quiet) {
        rangeError(field.Key);
      }
      return;
    } else {
      stored = false;
    }
    if (!stored && !field.Quiet) typeError(field.Key, type, expectedName(into));
  }

  bool open(ValueType type) {
    if (++Depth > kJsonMaxDepth) {
      TooDeep = true;
      return false;  // stops the reader
    }
    if (Skipping > 0) {
      ++Skipping;
      return true;
    }
    const Place place = take();
    switch (place.Type) {
      case Place::Kind::Skipped:
        break;
      case Place::Kind::Root:
        if (type == ValueType::Object) {
          Stack.push_back(Frame{.Fields = RootFields});
          return true;
        }
        typeError(RootName, type, "an object");
        break;
      case Place::Kind::Element: {
        const Frame& collection = *place.Collection;
        if (type == ValueType::Object) {
          Stack.push_back(
              Frame{.Fields = collection.Fields, .Each = collection.Each, .Key = collection.Key});
          return true;
        }
        typeError(elementName(collection), type, "an object");
        break;
      }
      case Place::Kind::Field: {
        const JsonField& field = *place.Field;
        if (const auto* object = std::get_if<JsonObject>(&field.Into);
            object != nullptr && type == ValueType::Object) {
          if (object->Seen != nullptr) *object->Seen = true;
          Stack.push_back(Frame{.Fields = object->Fields});
          return true;
        }
        if (const auto* each = std::get_if<JsonEach>(&field.Into);
            each != nullptr && type == (each->IsMap ? ValueType::Object : ValueType::Array)) {
          if (each->Seen != nullptr) *each->Seen = true;
          Stack.push_back(Frame{.Type = each->IsMap ? Frame::Kind::Map : Frame::Kind::Array,
                                .Fields = each->Fields,
                                .Each = each,
                                .Name = field.Key});
          return true;
        }
        if (!field.Quiet) typeError(field.Key, type, expectedName(field.Into));
        break;
      }
    }
    Skipping = 1;
    return true;
  }

  bool close() {
    --Depth;
    if (Skipping > 0) {
      --Skipping;
      return true;
    }
    const Frame done = Stack.back();
    Stack.pop_back();
    if (done.Type == Frame::Kind::Record && done.Each != nullptr) keep(*done.Each, done.Key);
    return true;
  }

  // RapidJSON's handler interface.
  bool Null() { return scalar(ValueType::Null, {}, false); }
  bool Bool(bool value) { return scalar(ValueType::Boolean, {}, value); }
  bool Int(int) { return false; }  // numbers come as text only
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    if (Skipping > 0) return true;
    const char* from = NumberTexts != nullptr ? NumberTexts + (text - Work) : text;
    return scalar(ValueType::Number, std::string_view(from, length), false);
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return scalar(ValueType::String, std::string_view(text, length), false);
  }
  bool StartObject() { return open(ValueType::Object); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (Skipping > 0) return true;
    Frame& top = Stack.back();
    const std::string_view key(text, length);  // decoded in place: stays until the end
    if (top.Type == Frame::Kind::Map) {
      top.Key = key;
    } else {
      top.Next = matchField(top.Fields, key);
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(ValueType::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }
};

Error refusal(std::string_view why) { return makeError("invalid JSON: " + std::string(why)); }

}  // namespace

JsonDecoding decodeJson(std::string_view text, std::string_view what,
                        std::span<const JsonField> fields) {
  Prepared prepared = prepare(text);
  if (!prepared.Refusal.empty()) return {refusal(prepared.Refusal), false};
  Decoder decoder{.RootFields = fields, .RootName = what, .Work = prepared.Work.data()};
  if (!prepared.NumberTexts.empty()) decoder.NumberTexts = prepared.NumberTexts.data();
  rapidjson::Reader reader;
  rapidjson::InsituStringStream stream(prepared.Work.data());
  const rapidjson::ParseResult parsed = reader.Parse<kParseFlags>(stream, decoder);
  if (decoder.TooDeep) {
    return {refusal("arrays and objects nested deeper than 10000 levels"), false};
  }
  if (parsed.IsError()) {
    std::string why = rapidjson::GetParseError_En(parsed.Code());
    if (!why.empty() && why.back() == '.') why.pop_back();
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') {
      why[0] = static_cast<char>(why[0] - 'A' + 'a');
    }
    return {refusal(why), false};
  }
  return {std::move(decoder.FirstError), true};
}
