// Errors as values: a one-line message, an optional wrapped cause, and a kind to decide by.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// The one distinction a caller decides by: everything else is told by its text alone.
enum class ErrorKind {
  Other,
  Revoked,  // the website disconnected this computer
};

struct Error {
  ErrorKind Kind = ErrorKind::Other;
  std::string Message{};                 // the whole one-line text, causes included
  std::shared_ptr<const Error> Cause{};  // the error this one wraps, if any
};

inline Error makeError(std::string message, ErrorKind kind = ErrorKind::Other) {
  return Error{kind, std::move(message), nullptr};
}

// The "%w" form: the first "%w" in `format` becomes the cause's text, and the cause is kept so
// that hasKind() still finds its kind. A format without "%w" gets ": " and the cause appended.
Error wrapError(std::string_view format, Error cause);

// True when the error or any error it wraps has `kind`.
inline bool hasKind(const Error& error, ErrorKind kind) {
  return error.Kind == kind || (error.Cause && hasKind(*error.Cause, kind));
}

inline const std::string& errorText(const Error& error) { return error.Message; }

template <typename T>
struct [[nodiscard]] Result {
  std::variant<T, Error> State;
  Result(T value) : State(std::move(value)) {}
  Result(Error error) : State(std::move(error)) {}
  bool ok() const { return State.index() == 0; }
  T& value() {
    assert(ok());
    return *std::get_if<0>(&State);
  }
  const T& value() const {
    assert(ok());
    return *std::get_if<0>(&State);
  }
  const Error& error() const {
    assert(!ok());
    return *std::get_if<1>(&State);
  }
};

using MaybeError = std::optional<Error>;  // for operations with nothing to return
