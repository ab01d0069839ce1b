// Whole JSON documents, for tests that look into what the code under test wrote or read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

using Json = nlohmann::json;

// The one JSON value in `text`, or an error.
inline Result<Json> parseJsonDocument(std::string_view text) {
  Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) return makeError("not a JSON document");
  return document;
}
