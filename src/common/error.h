// Errors as values: a one-line message, an optional wrapped cause, and a kind to decide by.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// What the caller must do differently: only a disconnected computer stops the bridge's polling.
enum class ErrorKind {
  Other,
  Revoked,  // the website disconnected this computer
};

// Why a request got no answer, or no whole one, as the HTTP layer learnt it from libcurl's
// result code. The text carries libcurl's own words, which change between its versions; this
// does not, so whatever chooses by the link's fault (the check's hints) chooses by it.
enum class NetworkCause {
  None,                  // not a fault of the link, or one told only by its text
  CouldNotConnect,       // nothing accepted the connection (refused, unreachable)
  CouldNotResolveHost,   // the host's name was not found
  CouldNotResolveProxy,  // the proxy's name was not found
  TimedOut,              // the deadline or the profile's limit ran out
  TLS,                   // the TLS handshake failed or the certificate was not trusted
  RedirectRefused,       // the answer redirected, which is never followed
  Partial,               // the answer's body ended before all it announced had come
  TooLarge,              // the answer was larger than the byte cap, and only its start was read
  InvalidURL,            // the request's URL could not be formed from it: nothing was sent
};

// Why a printer probe failed on its own account, before it asked or by what came back. Its
// messages are fixed texts; this says the same for whatever chooses by the failure (the check's
// hints), which so never reads the words.
enum class ProbeCause {
  None,              // not the probe's own failure: none, or one on the link (NetworkCause)
  NotOverHTTP,       // the kind is not asked over HTTP (Bambu speaks MQTT)
  InvalidPort,       // the port is outside 1..65535
  MissingHost,       // no host to contact
  OutsideShop,       // the LAN rule refuses the host
  NoKey,             // the server needs an API key and none was given
  KeyRefused,        // the server answered 401 or 403
  ServerNotReady,    // the server answered that what stands behind it is not (Klipper: 503)
  UnexpectedStatus,  // a status the server does not answer the probe's request with
  UnexpectedAnswer,  // the answer is not the JSON that server sends
};

// The causes are fields of their own, not more ErrorKinds: a kind says what the caller must do
// (Revoked, and nothing else, stops the polling), a cause says what went wrong on the way, and
// the two never mix, so a new cause can neither look like a revocation nor need a new case in
// every decision by kind.
struct Error {
  ErrorKind Kind = ErrorKind::Other;
  std::string Message{};                 // the whole one-line text, causes included
  std::shared_ptr<const Error> Cause{};  // the error this one wraps, if any
  NetworkCause Network = NetworkCause::None;
  ProbeCause Probe = ProbeCause::None;
  int HTTPStatus = 0;  // the status of the answer the failure is about; 0: none
};

inline Error makeError(std::string message, ErrorKind kind = ErrorKind::Other) {
  return Error{.Kind = kind, .Message = std::move(message)};
}

inline Error makeNetworkError(std::string message, NetworkCause cause) {
  return Error{.Message = std::move(message), .Network = cause};
}

inline Error makeProbeError(std::string message, ProbeCause cause, int httpStatus = 0) {
  return Error{.Message = std::move(message), .Probe = cause, .HTTPStatus = httpStatus};
}

// The "%w" form: the first "%w" in `format` becomes the cause's text, and the cause is kept so
// that hasKind() and networkCause() still find what it holds. A format without "%w" gets ": "
// and the cause appended.
Error wrapError(std::string_view format, Error cause);

// True when the error or any error it wraps has `kind`.
inline bool hasKind(const Error& error, ErrorKind kind) {
  return error.Kind == kind || (error.Cause && hasKind(*error.Cause, kind));
}

// The network cause of the error or of the nearest error it wraps that has one; None when
// neither it nor anything it wraps failed on the link for a known reason.
inline NetworkCause networkCause(const Error& error) {
  if (error.Network != NetworkCause::None || !error.Cause) return error.Network;
  return networkCause(*error.Cause);
}

// The HTTP status of the answer that the error or the nearest error it wraps is about; 0 when
// the failure is about no answer's status.
inline int httpStatus(const Error& error) {
  if (error.HTTPStatus != 0 || !error.Cause) return error.HTTPStatus;
  return httpStatus(*error.Cause);
}

// The probe cause of the error or of the nearest error it wraps that has one; None when neither
// it nor anything it wraps is one of the probe's own failures.
inline ProbeCause probeCause(const Error& error) {
  if (error.Probe != ProbeCause::None || !error.Cause) return error.Probe;
  return probeCause(*error.Cause);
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
