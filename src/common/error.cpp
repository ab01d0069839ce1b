// The "%w" wrapping of errors.
#include "common/error.h"

Error wrapError(std::string_view format, Error cause) {
  std::string text;
  const std::size_t at = format.find("%w");
  if (at == std::string_view::npos) {
    text.append(format).append(": ").append(cause.Message);
  } else {
    text.append(format.substr(0, at)).append(cause.Message).append(format.substr(at + 2));
  }
  // cause is moved from here, so text had to be built first. Kind and Network keep their defaults;
  // the cause's stay reachable through Cause.
  return Error{.Message = std::move(text),
               .Cause = std::make_shared<const Error>(std::move(cause))};
}
