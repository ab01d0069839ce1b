// Reading JSON documents into plain records: strict about form and types, lenient about key case.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

using Json = nlohmann::json;

// The one JSON value that `text` holds, with optional JSON white space around it. Fails with an
// Invalid error for anything else: no value, trailing text, a leading byte order mark, or a
// number too large for a double. Bytes that are not valid UTF-8 read as U+FFFD.
Result<Json> parseJson(std::string_view text);

// One level of the members that a reader looks at. On objects at this level, an entry keeps the
// members whose key findField would match to its Name (the same key, or one equal to it under
// case folding), or every member when Name is empty (a map whose keys are data). Inside says
// which members of a kept object to keep in turn; with nothing Inside the member is kept whole.
// An array hands its elements the level it stands on. Names are ASCII, as field names are, and
// names on one level differ under folding.
struct JsonKeep {
  std::string_view Name{};
  std::span<const JsonKeep> Inside{};
};

// parseJson's document, less the members that a reader of `keep` never looks at: those are
// checked as JSON but, in the plain JSON that servers send, not stored, which spares building
// and freeing most of a large answer. A reader that looks only along `keep`, through findField
// and the field readers below, finds exactly what it would find in parseJson's document; the
// text is accepted or refused exactly as parseJson does it, with the same error.
Result<Json> parseJsonKept(std::string_view text, std::span<const JsonKeep> keep);

// Collects the first type error of a decoding; the decoding goes on after it, so that the
// well-typed values of the same document are still stored.
struct JsonDecoder {
  MaybeError FirstError{};
};

// The member of `object` that field `name` reads: the member with exactly that key, or else one
// whose key equals it under Unicode case folding; nullptr when there is none or the value is
// not an object.
const Json* findField(const Json& object, std::string_view name);

// Field readers. Each reads the member of `object` for `name`; an absent member or null leaves
// `out` as it is, and a value of another JSON type leaves it too and records an error.
void readText(JsonDecoder& decoder, const Json& object, std::string_view name, std::string& out);
// Integer numbers only (no fraction, no exponent), within the signed 64-bit range.
void readInt64(JsonDecoder& decoder, const Json& object, std::string_view name, std::int64_t& out);
void readNumber(JsonDecoder& decoder, const Json& object, std::string_view name,
                std::optional<double>& out);
void readBool(JsonDecoder& decoder, const Json& object, std::string_view name, bool& out);
// The member for `name` when it is an object; nullptr when absent or null, and also (with an
// error recorded) when it has another type.
const Json* readObject(JsonDecoder& decoder, const Json& object, std::string_view name);
// Same rule for a value that stands on its own (a document's top level, an array element).
bool isObjectOrNull(JsonDecoder& decoder, const Json& value, std::string_view what);

// Records a type error for `value`, which `what` should have been of JSON type `expected`.
void recordTypeError(JsonDecoder& decoder, std::string_view what, const Json& value,
                     std::string_view expected);
