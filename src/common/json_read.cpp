// Strict JSON reading on nlohmann/json, with the key matching and type rules of our records.
#include "common/json_read.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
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

// Whether findField would match `key` to `name`, an ASCII name. Case folding maps ASCII to
// ASCII byte for byte, so an ASCII key of another length can never match.
bool keyMatches(std::string_view key, std::string_view name) {
  if (key == name) return true;
  if (key.size() != name.size()) {
    const bool ascii = std::all_of(key.begin(), key.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return false;
  }
  return equalFold(key, name);
}

// Builds, from nlohmann's parse events, the document less the members that `keep` leaves out.
// nlohmann still reads every byte and decides every error; only the storing is selective.
struct KeptBuilder {
  // Where the next value goes: nullptr when it is only checked.
  struct Slot {
    Json* Node = nullptr;
    std::span<const JsonKeep> Keep{};
    bool Whole = false;  // keep everything inside
  };
  // An object or array being read, and how its members or elements are kept.
  struct Open {
    Json* Node = nullptr;
    std::span<const JsonKeep> Keep{};
    bool Whole = false;
    bool IsArray = false;
  };

  Json Root{};
  Slot Next{};
  std::vector<Open> Stack{};

  // The slot of the value that starts now: an array hands its elements its own level.
  Slot take() {
    if (Stack.empty() || !Stack.back().IsArray) return std::exchange(Next, Slot{});
    const Open& array = Stack.back();
    if (array.Node == nullptr) return Slot{};
    return Slot{&array.Node->get_ref<Json::array_t&>().emplace_back(), array.Keep, array.Whole};
  }
  bool put(Json value) {
    if (Json* node = take().Node) *node = std::move(value);
    return true;
  }
  bool open(bool isArray) {
    const Slot slot = take();
    if (slot.Node != nullptr) *slot.Node = isArray ? Json::array() : Json::object();
    Stack.push_back(Open{slot.Node, slot.Keep, slot.Whole, isArray});
    return true;
  }
  bool close() {
    Stack.pop_back();
    return true;
  }

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(std::int64_t value) { return put(value); }
  bool number_unsigned(std::uint64_t value) { return put(value); }
  bool number_float(double value, const std::string&) { return put(value); }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& key) {
    const Open& object = Stack.back();
    Next = Slot{};
    if (object.Node == nullptr) return true;
    if (object.Whole) {
      Next = Slot{&(*object.Node)[key], {}, true};
      return true;
    }
    for (const JsonKeep& entry : object.Keep) {
      if (entry.Name.empty() || keyMatches(key, entry.Name)) {
        // A repeated key replaces the earlier value, as in nlohmann's own document.
        Next = Slot{&(*object.Node)[key], entry.Inside, entry.Inside.empty()};
        return true;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

}  // namespace

Result<Json> parseJsonKept(std::string_view text, std::span<const JsonKeep> keep) {
  if (text.substr(0, 3) != "\xEF\xBB\xBF") {
    KeptBuilder builder;
    builder.Next = KeptBuilder::Slot{&builder.Root, keep, keep.empty()};
    const std::string valid = toValidUTF8(text);
    if (Json::sax_parse(valid, &builder, nlohmann::detail::input_format_t::json, true)) {
      return std::move(builder.Root);
    }
  }
  return parseJson(text);  // refused: in the very words parseJson has for it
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
