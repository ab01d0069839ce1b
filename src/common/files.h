// Lexical paths and the few whole-file operations the pairing file and the log need.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// `path` cleaned lexically: repeated "/" become one, "." elements go, a name followed by ".."
// goes together with the "..", ".." right after the root goes, and no trailing "/" remains.
// An empty result is ".".
std::string cleanPath(std::string_view path);

// `dir` and `name` joined with one "/" and cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

// Everything before the last "/" of a cleaned path: "." when there is no "/", "/" for a name
// right under the root.
std::string parentPath(std::string_view path);

// The error for a failed system call on `path`: "<operation> <path>: <strerror>".
Error fileError(std::string_view operation, std::string_view path, int errorNumber);

// The whole content of the file at `path`. The error names the failed operation and the path.
Result<std::string> readWholeFile(const std::string& path);

// The whole content of the regular file at `path`. What stands at the name is never waited on
// and a link there is not followed: a FIFO, a device, a socket, a directory or a link is
// refused at once with notRegularFileError.
Result<std::string> readRegularFile(const std::string& path);

// "<path> is a FIFO, not a regular file" (a directory, a symbolic link, a device, a socket),
// for what `mode` (st_mode as lstat gives it) says stands at `path`.
Error notRegularFileError(std::string_view path, mode_t mode);

// Writes all of `data` to `fd`, going on after short writes and interruptions.
MaybeError writeAll(int fd, std::string_view data, std::string_view path);

enum class DirectoryMode {
  Masked,  // `mode` as the file-creation mask lets it through
  Exact,   // `mode` set explicitly after creation, whatever the mask
};

// Creates `dir` and every missing parent with `mode`; directories that exist keep theirs.
// Fails with "mkdir <path>: <reason>" when a part cannot be created or is not a directory.
// Each directory this call created is added to `made`, when given, outermost first (those made
// before a failure too), so that a caller can take them away again.
MaybeError makeDirectories(const std::string& dir, mode_t mode, DirectoryMode how,
                           std::vector<std::string>* made = nullptr);
