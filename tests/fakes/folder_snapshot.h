// What stands in a folder tree, taken before and after an operation that may not change it (a
// load, or a claim that fails).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "common/error.h"
#include "common/files.h"

// The content of the regular file at `path`, or "<why it was not read>": what stands there is
// never waited on (a FIFO) and a link there is not followed.
inline std::string regularFileContent(const std::string& path) {
  Result<std::string> got = readRegularFile(path);
  return got.ok() ? got.value() : "<" + errorText(got.error()) + ">";
}

// Every entry under `dir` with its kind and content: "<dir>", "<link>" or regularFileContent.
inline std::map<std::string, std::string> folderSnapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ignored)) {
    const std::string path = entry.path().string();
    entries[path] = entry.is_symlink()     ? "<link>"
                    : entry.is_directory() ? "<dir>"
                                           : regularFileContent(path);
  }
  return entries;
}
