// JSON reading on RapidJSON's streaming reader, with the rules of our records on top.
#include "common/json_read.h"

#include <locale.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_prepare.h"
#include "common/text.h"

namespace {

// RapidJSON reads the prepared text (common/json_prepare.h) in place, with numbers as their
// text, so that only a field that reads a number converts it; and iteratively, so that no
// nesting can exhaust the stack. Its recursive reader is faster, and a text with few "{" and
// "[" bytes can nest no deeper than their number, wherever they stand: such a text, as every
// printer's answer is, is read recursively.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;
constexpr unsigned kShallowParseFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
constexpr std::size_t kMostOpenersReadRecursively = 64;

bool hasFewOpeners(std::string_view text) {
  // '[' | 0x20 is '{', and no other byte becomes '{' so. Counted in blocks of 255 bytes into a
  // byte, which the compiler turns into vector additions.
  constexpr std::size_t kBlock = 255;
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t openers = 0;
  for (std::size_t at = 0; at < text.size(); at += kBlock) {
    const std::size_t end = std::min(text.size(), at + kBlock);
    unsigned char inBlock = 0;
    for (std::size_t i = at; i < end; ++i) {
      inBlock = static_cast<unsigned char>(inBlock + ((bytes[i] | 0x20) == '{' ? 1 : 0));
    }
    openers += inBlock;
    if (openers > kMostOpenersReadRecursively) return false;
  }
  return true;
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

// A value that is no object or array, as RapidJSON hands it over: a number as its text.
struct Scalar {
  ValueType Type = ValueType::Null;
  std::string_view Text{};
  bool Flag = false;
};

// What a destination made of a value.
enum class Taken { Stored, WrongType, OutOfRange };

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

// Every kind of destination, each in one place: the JSON type it takes (expectedName), what a
// value that is no object or array does to it (takeScalar), and the frame that an object or
// array standing there is read in (openFrame; none when it takes neither). std::visit picks
// them, so a kind of destination that lacks one does not compile.
//
// A later member replaces what an earlier one stored: a null makes an optional value absent
// and a collection empty, and leaves a text, a number, a flag or a record as it was; a later
// object is read into the same record, member by member; a later array or map replaces the
// earlier one whole.

// What a pointer leads to takes values that are no object or array.
template <typename T>
std::optional<Frame> openFrame(T*, ValueType, std::string_view) {
  return std::nullopt;
}

const char* expectedName(std::string*) { return "a string"; }
Taken takeScalar(std::string* into, const Scalar& value) {
  if (value.Type == ValueType::Null) return Taken::Stored;
  if (value.Type != ValueType::String) return Taken::WrongType;
  into->assign(value.Text);
  return Taken::Stored;
}

const char* expectedName(std::int64_t*) { return "an integer within 64 bits"; }
Taken takeScalar(std::int64_t* into, const Scalar& value) {
  if (value.Type == ValueType::Null) return Taken::Stored;
  if (value.Type != ValueType::Number || !parseInteger(value.Text, *into)) {
    return Taken::WrongType;
  }
  return Taken::Stored;
}

const char* expectedName(bool*) { return "a boolean"; }
Taken takeScalar(bool* into, const Scalar& value) {
  if (value.Type == ValueType::Null) return Taken::Stored;
  if (value.Type != ValueType::Boolean) return Taken::WrongType;
  *into = value.Flag;
  return Taken::Stored;
}

// Not a destination of its own: what an optional number reads as.
const char* expectedName(double*) { return "a number"; }
Taken takeScalar(double* into, const Scalar& value) {
  if (value.Type == ValueType::Null) return Taken::Stored;
  if (value.Type != ValueType::Number) return Taken::WrongType;
  return parseDouble(value.Text, *into) ? Taken::Stored : Taken::OutOfRange;
}

// An optional value reads as its plain kind, except that a null makes it absent; a value that
// is refused leaves it as it was.
template <typename T>
const char* expectedName(std::optional<T>*) {
  return expectedName(static_cast<T*>(nullptr));
}
template <typename T>
Taken takeScalar(std::optional<T>* into, const Scalar& value) {
  if (value.Type == ValueType::Null) {
    into->reset();
    return Taken::Stored;
  }
  T taken{};
  const Taken result = takeScalar(&taken, value);
  if (result == Taken::Stored) *into = std::move(taken);
  return result;
}

const char* expectedName(const JsonObject&) { return "an object"; }
Taken takeScalar(const JsonObject&, const Scalar& value) {
  return value.Type == ValueType::Null ? Taken::Stored : Taken::WrongType;
}
std::optional<Frame> openFrame(const JsonObject& object, ValueType type, std::string_view) {
  if (type != ValueType::Object) return std::nullopt;
  if (object.Seen != nullptr) *object.Seen = true;
  return Frame{.Fields = object.Fields};
}

const char* expectedName(const JsonEach& each) { return each.IsMap ? "an object" : "an array"; }
Taken takeScalar(const JsonEach& each, const Scalar& value) {
  if (value.Type != ValueType::Null) return Taken::WrongType;
  each.Clear(each.Owner);
  return Taken::Stored;
}
std::optional<Frame> openFrame(const JsonEach& each, ValueType type, std::string_view key) {
  if (type != (each.IsMap ? ValueType::Object : ValueType::Array)) return std::nullopt;
  if (each.Seen != nullptr) *each.Seen = true;
  each.Clear(each.Owner);
  return Frame{.Type = each.IsMap ? Frame::Kind::Map : Frame::Kind::Array,
               .Fields = each.Fields,
               .Each = &each,
               .Name = key};
}

const char* expectedNameOf(const JsonInto& into) {
  return std::visit([](const auto& destination) { return expectedName(destination); }, into);
}

// `ascii`: the key is known to be ASCII.
const JsonField* matchField(std::span<const JsonField> fields, std::string_view key, bool ascii) {
  for (const JsonField& field : fields) {
    // The first byte first: most keys that match no field differ there, and save the compare.
    if (field.Key.size() == key.size() && (key.empty() || field.Key.front() == key.front()) &&
        field.Key == key) {
      return &field;
    }
  }
  // Most keys of an answer match no field. Field names are ASCII, which folds to ASCII byte for
  // byte, so an ASCII key of another length can never match one.
  if (!ascii) {
    ascii = true;
    for (const char c : key) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  for (const JsonField& field : fields) {
    if (ascii && key.size() != field.Key.size()) continue;
    if (equalFold(key, field.Key)) return &field;
  }
  return nullptr;
}

// RapidJSON's handler: every value goes where the innermost frame says.
struct Decoder {
  std::vector<Frame>& Stack;
  std::span<const JsonField> RootFields{};
  std::string_view RootName{};
  const char* Work = nullptr;
  const char* NumberTexts = nullptr;  // nullptr: number texts are read where they stand
  bool AllASCII = false;              // no key holds a byte beyond ASCII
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

  bool scalar(const Scalar& value) {
    if (Skipping > 0) return true;
    const Place place = take();
    switch (place.Type) {
      case Place::Kind::Skipped:
        return true;
      case Place::Kind::Root:
        if (value.Type != ValueType::Null) typeError(RootName, value.Type, "an object");
        return true;
      case Place::Kind::Element:
        if (value.Type == ValueType::Null) {
          keep(*place.Collection->Each, place.Collection->Key);
        } else {
          typeError(elementName(*place.Collection), value.Type, "an object");
        }
        return true;
      case Place::Kind::Field:
        store(*place.Field, value);
        return true;
    }
    return true;
  }

  void store(const JsonField& field, const Scalar& value) {
    const Taken taken = std::visit(
        [&value](const auto& destination) { return takeScalar(destination, value); }, field.Into);
    if (taken == Taken::Stored || field.Quiet) return;
    if (taken == Taken::OutOfRange) {
      rangeError(field.Key);
    } else {
      typeError(field.Key, value.Type, expectedNameOf(field.Into));
    }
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
        std::optional<Frame> frame = std::visit(
            [&](const auto& destination) { return openFrame(destination, type, field.Key); },
            field.Into);
        if (frame) {
          Stack.push_back(*frame);
          return true;
        }
        if (!field.Quiet) typeError(field.Key, type, expectedNameOf(field.Into));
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
  bool Null() { return scalar({ValueType::Null}); }
  bool Bool(bool value) { return scalar({ValueType::Boolean, {}, value}); }
  bool Int(int) { return false; }  // numbers come as text only
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    if (Skipping > 0) return true;
    const char* from = NumberTexts != nullptr ? NumberTexts + (text - Work) : text;
    return scalar({ValueType::Number, std::string_view(from, length)});
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return scalar({ValueType::String, std::string_view(text, length)});
  }
  bool StartObject() { return open(ValueType::Object); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (Skipping > 0) return true;
    Frame& top = Stack.back();
    const std::string_view key(text, length);  // decoded in place: stays until the end
    if (top.Type == Frame::Kind::Map) {
      top.Key = key;
    } else {
      top.Next = matchField(top.Fields, key, AllASCII);
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(ValueType::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }
};

Error refusal(std::string_view why) { return makeError("invalid JSON: " + std::string(why)); }

// What the decodings on one thread share, one at a time: room for the in-place copy of a text
// that needed no mending, and for the stack of frames. Reading one answer after another, as the
// bridge does for every printer of every poll, a thread then allocates neither again. A copy
// room of more than kKeptCopyRoom bytes is given back after the decoding that needed it.
struct Scratch {
  std::string Copy{};
  std::vector<Frame> Frames{};
  bool InUse = false;
};
constexpr std::size_t kKeptCopyRoom = 64 * 1024;

thread_local Scratch sharedScratch;

// The shared room, or, for a decoding that starts while another one on the same thread runs
// (from a Keep callback, say), room of its own.
class BorrowedScratch {
 public:
  BorrowedScratch() : Borrowed(sharedScratch.InUse ? &Own : &sharedScratch) {
    Borrowed->InUse = true;
  }
  ~BorrowedScratch() {
    Borrowed->Frames.clear();
    if (Borrowed->Copy.capacity() > kKeptCopyRoom) std::string().swap(Borrowed->Copy);
    if (Borrowed == &sharedScratch) sharedScratch.InUse = false;
  }
  BorrowedScratch(const BorrowedScratch&) = delete;
  BorrowedScratch& operator=(const BorrowedScratch&) = delete;
  Scratch& operator*() const { return *Borrowed; }

 private:
  Scratch Own{};
  Scratch* Borrowed;
};

// A shallow text's reader keeps the texts of numbers on its stack, a few bytes long: room on
// the C stack takes them, so that reading a printer's answer allocates nothing for them. A longer
// number takes chunks from the heap, given back when the reader ends. A deeper text's reader
// keeps its states there too, and grows its stack on the heap as RapidJSON does by itself.
constexpr std::size_t kReaderRoom = 1024;
using PooledAllocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
using PooledReader =
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, PooledAllocator>;

}  // namespace

JsonDecoding decodeJson(std::string_view text, std::string_view what,
                        std::span<const JsonField> fields) {
  PreparedJson prepared = prepareJsonText(text);
  if (!prepared.Refusal.empty()) return {refusal(prepared.Refusal), false};
  const BorrowedScratch scratch;
  // The reader decodes strings in place, so it reads a copy even of a text that needed no
  // mending: one copy into room that is already there, where RapidJSON's reading from the text
  // itself would copy every string and number one character at a time.
  std::string& work = prepared.Mended ? prepared.Work : (*scratch).Copy.assign(text);
  Decoder decoder{.Stack = (*scratch).Frames,
                  .RootFields = fields,
                  .RootName = what,
                  .Work = work.data(),
                  .AllASCII = prepared.ASCII};
  if (!prepared.NumberTexts.empty()) decoder.NumberTexts = prepared.NumberTexts.data();
  rapidjson::InsituStringStream stream(work.data());
  rapidjson::ParseResult parsed;
  if (hasFewOpeners(work)) {
    alignas(std::max_align_t) char readerRoom[kReaderRoom];
    rapidjson::CrtAllocator heap;
    PooledAllocator allocator(readerRoom, sizeof readerRoom, kReaderRoom * 16, &heap);
    PooledReader reader(&allocator);
    parsed = reader.Parse<kShallowParseFlags>(stream, decoder);
  } else {
    rapidjson::Reader reader;
    parsed = reader.Parse<kParseFlags>(stream, decoder);
  }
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
