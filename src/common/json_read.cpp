// Strict JSON reading on nlohmann/json, with the key matching and type rules of our records.
#include "common/json_read.h"

#include <limits>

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
