// The pairing file: where it lives, reading it with a fallback to its backup, replacing it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// The content of the pairing file.
struct config {
  std::string Origin{};
  std::string DeviceID{};
  std::string DeviceSecret{};
  std::string QuorvelName{};  // the account name; may be empty
};

// The pairing file's path: "quorvel/bridge.json" under $XDG_CONFIG_HOME, else under
// $HOME/.config, else ".quorvel/bridge.json" under the account database's home directory (or
// the working directory). Read afresh on every call; never fails.
std::string configPath();

// The same rule on given inputs: `configDir` is the configuration directory (empty: none) and
// `accountHome` the account database's home directory (empty: no entry, or an empty one).
std::string configPathFrom(std::string_view configDir, std::string_view accountHome);

// The validated record of the pairing file at configPath(), falling back to the backup file
// "bridge.json.bak" when the pairing file is missing, empty or does not decode. Errors: the file
// system's, the JSON reader's, "pairing file is empty", "incomplete pairing file", or
// normalizeOrigin's. The origin comes
// back without trailing "/". Writes nothing.
Result<config> loadConfig();
Result<config> loadConfigAt(const std::string& path);

// Decodes the pairing file's `bytes` on top of `record`: a key present with a string replaces
// that field, and the well-typed keys are stored even when another key has the wrong type; text
// that is no JSON value, or whose value is neither an object nor null, stores nothing. Returns
// the JSON reader's error, or none.
MaybeError decodeConfig(std::string_view bytes, config& record);

// Replaces the pairing file at configPath() with the four texts, unchanged, after copying its
// current content to the backup file. No error means the new content was flushed to the storage
// device and renamed into place. Errors are the file system's, naming the operation and path.
MaybeError saveConfig(const std::string& origin, const std::string& deviceID,
                      const std::string& deviceSecret, const std::string& quorvelName);

// Where saveConfigAt pretends the file system failed, for tests of the cleanup paths: a step of
// writing the pairing file, or the write of its backup copy.
enum class SaveFault { None, Write, Flush, Close, BackupWrite };

// saveConfig on the pairing file at `path`; `fault` makes that step fail with EIO.
MaybeError saveConfigAt(const std::string& path, const config& record, SaveFault fault);

// A temporary file in the pairing folder, open, with room on disk taken for its content.
struct ReservedFile {
  int FD = -1;
  std::string Path{};
  std::size_t Room = 0;  // bytes the file system has set aside for it
};

// A save of the pairing file made ready before the claim, so that a pairing code is spent only
// on a pairing that can be kept: the folder is there (made when missing), nothing but a regular
// file (or nothing) stands at the pairing file's or the backup's name, and the new pairing
// file, and the copy for the backup, have their room on disk already. Left unfinished, it
// takes away what it made: its temporary files, and the folders it created (if still empty),
// so that the folder is as it was found.
struct PreparedSave {
  std::string Path{};                          // the pairing file
  std::vector<std::string> MadeDirectories{};  // created by the preparation, outermost first
  ReservedFile Pairing{};
  ReservedFile Backup{};  // FD -1: no room was to be had, or nothing to back up
  bool Finished = false;

  PreparedSave() = default;
  PreparedSave(const PreparedSave&) = delete;
  PreparedSave& operator=(const PreparedSave&) = delete;
  ~PreparedSave();
};

// The room taken for the new pairing file before its content is known: a pairing file is a
// few hundred bytes, and one block of the file system holds it many times over. A larger one
// takes more room when it is written, which may then fail.
inline constexpr std::size_t kPairingRoom = 4096;

// Makes the save of the pairing file at `path` ready. Errors, in one line each: the folder's
// ("mkdir <path>: <reason>"), "<path> is a directory, not a regular file" (or a FIFO, a link...)
// for the pairing file or the backup, and the temporary file's creation or room ("open
// <temp>: <reason>", "fallocate <temp>: No space left on device"); `save` is then left
// unprepared, with the folder as it was.
MaybeError prepareSave(const std::string& path, PreparedSave& save);

// Finishes a prepared save with `record`: copies the current pairing file to the backup, puts
// the new content in place (written, flushed, renamed) and removes leftovers of saves that were
// killed before their rename. Errors as saveConfig's; `fault` as for saveConfigAt.
MaybeError finishSave(PreparedSave& save, const config& record, SaveFault fault);

// The written form: an indented JSON object of the three or four keys, with no final line break.
std::string encodeConfig(const config& record);
