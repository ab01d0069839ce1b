// Answers captured from real printer servers (tests/fixtures/printer-answers), for the mapping
// tests and for fakes that answer as those servers do.
#pragma once

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "fakes/json_document.h"

// Turns a recorded HTTP exchange, stored as a JSON file, into plain fields that tests can compare
// or replay. loadCapturedAnswer reads the whole file, parses it, checks its shape and only then
// fills the struct. Failures come back as text in the result, so a caller has to look at Loaded
// before it uses the other fields.
struct CapturedAnswer {
  bool Loaded = false;  // false: the file is missing or not a capture; Problem says why
  std::string Problem{};
  std::string Request{};  // "GET /api/job"
  std::map<std::string, std::string> RequestHeaders{};
  int Status = 0;
  std::map<std::string, std::string> Headers{};
  std::string Body{};  // exactly as the server sent it

  std::string contentType() const {
    const auto found = Headers.find("Content-Type");
    return found == Headers.end() ? std::string() : found->second;
  }
};

inline CapturedAnswer loadCapturedAnswer(const std::string& name) {
  CapturedAnswer answer;
  const std::string path = std::string(QUORVEL_FIXTURES_DIR) + "/printer-answers/" + name;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    answer.Problem = "cannot open " + path;
    return answer;
  }
  // Binary mode and a whole-file read hand the parser the bytes unchanged.
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  Result<Json> document = parseJsonDocument(text);
  if (!document.ok()) {
    answer.Problem = path + ": " + errorText(document.error());
    return answer;
  }
  const Json& root = document.value();
  const auto readTexts = [](const Json& object, const char* key) {
    std::map<std::string, std::string> texts;
    const auto member = object.find(key);
    if (member == object.end() || !member->is_object()) return texts;
    for (const auto& [name, value] : member->items()) {
      // Members that are not strings are dropped, and a missing object gives an empty map: headers
      // are optional, unlike request, status and body.
      if (value.is_string()) texts[name] = value.get<std::string>();
    }
    return texts;
  };
  const auto request = root.find("request");
  const auto status = root.find("status");
  const auto body = root.find("body");
  // Each iterator is compared with end() before it is dereferenced, so keep the order of these
  // tests.
  if (!root.is_object() || request == root.end() || !request->is_string() ||
      status == root.end() || !status->is_number_integer() || body == root.end() ||
      !body->is_string()) {
    answer.Problem = path + ": not a captured exchange";
    return answer;
  }
  answer.Request = request->get<std::string>();
  answer.RequestHeaders = readTexts(root, "request_headers");
  answer.Status = status->get<int>();
  answer.Headers = readTexts(root, "headers");
  answer.Body = body->get<std::string>();
  // Set last, so each early return above leaves it false.
  answer.Loaded = true;
  return answer;
}
