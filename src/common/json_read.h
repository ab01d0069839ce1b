// Reading JSON documents into plain records in one pass: strict about form and types, lenient
// about key case, and building nothing for the members that no field reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

struct JsonField;

// A member whose value is an object, read into `Fields`. `Seen`, when given, is set once a value
// that is an object (not null) stood there.
struct JsonObject {
  std::span<const JsonField> Fields{};
  bool* Seen = nullptr;
};

// A member whose value is an array of records, or a map of records: an object whose keys are
// data and match nothing caselessly. Every element is read into `Fields`, which point into one
// scratch record; after each element, a null one included, Keep(Owner, key) takes that record
// and leaves the scratch empty for the next (the key is empty in an array). An element of
// another type is a type error and is not kept. Clear(Owner) drops every element kept so far:
// a later array or map replaces an earlier one whole, and a null leaves none. `Seen`, when
// given, is set once an array (or map) stood there. Make one with jsonEach.
struct JsonEach {
  std::span<const JsonField> Fields{};
  void* Owner = nullptr;
  void (*Keep)(void* owner, std::string_view key) = nullptr;
  void (*Clear)(void* owner) = nullptr;
  bool IsMap = false;
  bool* Seen = nullptr;
};

enum class JsonShape { Array, Map };

// A JsonEach that calls collector.keep(key) after each element and collector.clear() where the
// collection starts over; `collector` must outlive the decoding.
template <typename Collector>
JsonEach jsonEach(JsonShape shape, std::span<const JsonField> fields, Collector& collector) {
  const auto keep = [](void* owner, std::string_view key) {
    static_cast<Collector*>(owner)->keep(key);
  };
  const auto clear = [](void* owner) { static_cast<Collector*>(owner)->clear(); };
  return JsonEach{fields, &collector, keep, clear, shape == JsonShape::Map};
}

// Where a field's value goes, by the one JSON type the field takes: a string; an integer number
// (an optional minus and digits, no fraction or exponent) within the signed 64-bit range; any
// number within the range of a double; true or false; an object; an array or map of records.
using JsonInto =
    std::variant<std::string*, std::optional<std::string>*, std::int64_t*,
                 std::optional<std::int64_t>*, std::optional<double>*, bool*, JsonObject, JsonEach>;

// One field of a record: the key it reads (ASCII; the keys of one record differ under case
// folding) and where its value goes.
struct JsonField {
  std::string_view Key{};
  JsonInto Into{};
  bool Quiet = false;  // a value of the wrong type is left out without failing the decoding
};

// What decodeJson found.
struct JsonDecoding {
  MaybeError Error{};      // the first fault; none when the record was read whole
  bool WellFormed = true;  // false: the text is no JSON value, and whatever was stored is void
};

// Reads `text`, one JSON value with optional JSON white space around it, as the record that
// `fields` describe, in one pass in document order: an object, or null, which stores nothing.
// `what` names the record in messages.
//
// A member's key matches the field of that exact name or, when no field has that name, the one
// whose name equals it under Unicode case folding; map keys match exactly. Members that match
// no field are checked as JSON and nothing else, whatever they hold. An absent member leaves
// the destination as it is, and so does a null, except that it makes an optional value absent
// and an array or map empty. A later member that matches the same field replaces what an
// earlier one stored: a text, number, flag or optional value by its own; an array or map whole,
// never appended to; an object is read into the same record, its members replacing those they
// match. A value of the wrong type, in any occurrence, fails the decoding; the well-typed values
// are stored all the same, and the value of the wrong type leaves its destination as it is.
//
// Text that is not one well-formed JSON value fails as a whole: no value, trailing text, a
// byte order mark, a NUL byte anywhere, or arrays and objects nested deeper than 10,000 levels.
// Strings have their escapes decoded; bytes that are not valid UTF-8, and escapes that name
// half of a UTF-16 surrogate pair, read as U+FFFD. Error texts never quote the input.
JsonDecoding decodeJson(std::string_view text, std::string_view what,
                        std::span<const JsonField> fields);

// The deepest nesting of arrays and objects that decodeJson reads.
inline constexpr int kJsonMaxDepth = 10000;
