// The pairing file is the bridge's only lasting state; it is only ever replaced by a rename.
#include "pairing/pairing_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/files.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "pairing/origin.h"

namespace {

// Names are drawn at random, so a clash means another writer right now; give up after this many.
constexpr int kTempNameAttempts = 100;

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string accountHomeDirectory() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  // The entry may not fit a buffer of the suggested size; grow it a bounded number of times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    passwd entry{};
    passwd* found = nullptr;
    const int failure = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (failure == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (failure != 0 || found == nullptr || found->pw_dir == nullptr) return "";
    return found->pw_dir;
  }
  return "";
}

std::uint32_t randomNumber() {
  std::uint32_t number = 0;
  if (::getrandom(&number, sizeof number, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof number)) {
    return number;
  }
  // Only the name's uniqueness rests on it, and exclusive creation guards that anyway.
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint32_t>(ticks) ^ (static_cast<std::uint32_t>(::getpid()) << 16);
}

struct TempFile {
  int FD = -1;
  std::string Path{};
};

Result<TempFile> createTempFile(const std::string& dir) {
  Error last = makeError("no temporary file name tried");
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::string path = joinPath(dir, "bridge-" + std::to_string(randomNumber()) + ".tmp");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, path};
    const int failure = errno;
    last = fileError("open", path, failure);
    if (failure != EEXIST) break;
  }
  return last;
}

Error injectedFault(std::string_view operation, const std::string& path) {
  return fileError(operation, path, EIO);
}

// Puts `bytes` at `path` by writing, flushing and renaming a new file from `dir`: a reader, or
// a crash at any moment, finds the old content or the new one whole, never a part. The
// temporary file is gone again on every way out.
MaybeError replaceFile(const std::string& dir, const std::string& path, std::string_view bytes,
                       SaveFault fault) {
  Result<TempFile> created = createTempFile(dir);
  if (!created.ok()) return created.error();
  const TempFile temp = created.value();
  // After the rename the name no longer exists, and removing it does nothing.
  struct RemoveOnExit {
    const std::string& Path;
    ~RemoveOnExit() { ::unlink(Path.c_str()); }
  } removeOnExit{temp.Path};

  ::fchmod(temp.FD, 0600);  // whatever the file-creation mask took away

  MaybeError written = fault == SaveFault::Write ? injectedFault("write", temp.Path)
                                                 : writeAll(temp.FD, bytes, temp.Path);
  if (written) {
    ::close(temp.FD);
    return written;
  }
  MaybeError flushed;
  if (fault == SaveFault::Flush) {
    flushed = injectedFault("sync", temp.Path);
  } else if (::fsync(temp.FD) != 0) {
    flushed = fileError("sync", temp.Path, errno);
  }
  if (flushed) {
    ::close(temp.FD);
    return flushed;
  }
  const int closed = ::close(temp.FD);
  if (fault == SaveFault::Close) return injectedFault("close", temp.Path);
  if (closed != 0) return fileError("close", temp.Path, errno);
  if (::rename(temp.Path.c_str(), path.c_str()) != 0) {
    return fileError("rename " + temp.Path, path, errno);
  }
  return std::nullopt;
}

// A copy of the previous pairing, so that a bad replacement can still be fallen back from. It
// is replaced whole like the pairing file itself: truncating it in place first would lose the
// only other copy of a pairing if the write then failed (a full disk, the process killed).
void copyToBackup(const std::string& dir, const std::string& path, SaveFault fault) {
  Result<std::string> current = readRegularFile(path);
  if (!current.ok() || current.value().empty()) return;
  (void)replaceFile(dir, path + ".bak", current.value(),
                    fault == SaveFault::BackupWrite ? SaveFault::Write : SaveFault::None);
}

}  // namespace

MaybeError decodeConfig(std::string_view bytes, config& record) {
  config decoded = record;
  const JsonField fields[] = {{"origin", &decoded.Origin},
                              {"deviceId", &decoded.DeviceID},
                              {"deviceSecret", &decoded.DeviceSecret},
                              {"quorvelName", &decoded.QuorvelName}};
  JsonDecoding result = decodeJson(bytes, "pairing file", fields);
  if (result.WellFormed) record = std::move(decoded);
  return std::move(result.Error);
}

std::string configPathFrom(std::string_view configDir, std::string_view accountHome) {
  if (!configDir.empty()) return joinPath(joinPath(configDir, "quorvel"), "bridge.json");
  const std::string_view home = accountHome.empty() ? std::string_view(".") : accountHome;
  return joinPath(joinPath(home, ".quorvel"), "bridge.json");
}

std::string configPath() {
  std::string configDir = environmentValue("XDG_CONFIG_HOME");
  if (configDir.empty()) {
    if (const std::string home = environmentValue("HOME"); !home.empty()) {
      configDir = home + "/.config";
    }
  }
  // The account database is asked only when the environment names no directory.
  if (!configDir.empty()) return configPathFrom(configDir, "");
  return configPathFrom("", accountHomeDirectory());
}

Result<config> loadConfig() { return loadConfigAt(configPath()); }

Result<config> loadConfigAt(const std::string& path) {
  const std::string backupPath = path + ".bak";
  config record;
  std::string bytes;
  Result<std::string> primary = readRegularFile(path);
  if (primary.ok() && !primary.value().empty()) {
    bytes = std::move(primary.value());
  } else {
    Result<std::string> backup = readRegularFile(backupPath);
    if (backup.ok() && !backup.value().empty()) {
      bytes = std::move(backup.value());
    } else if (!primary.ok()) {
      return primary.error();
    } else {
      return makeError("pairing file is empty");
    }
  }

  if (MaybeError failed = decodeConfig(bytes, record)) {
    // Read afresh even when the bytes came from the backup: a writer may just have finished it.
    Result<std::string> backup = readRegularFile(backupPath);
    if (!backup.ok()) return *failed;
    if (MaybeError again = decodeConfig(backup.value(), record)) return *again;
  }

  if (record.Origin.empty() || record.DeviceID.empty() || record.DeviceSecret.empty()) {
    return makeError("incomplete pairing file");
  }
  if (Result<std::string> origin = normalizeOrigin(record.Origin); !origin.ok()) {
    return origin.error();
  }
  while (!record.Origin.empty() && record.Origin.back() == '/') record.Origin.pop_back();
  return record;
}

std::string encodeConfig(const config& record) {
  std::string out = "{\n  \"origin\": ";
  appendJsonString(out, record.Origin);
  out.append(",\n  \"deviceId\": ");
  appendJsonString(out, record.DeviceID);
  out.append(",\n  \"deviceSecret\": ");
  appendJsonString(out, record.DeviceSecret);
  if (!record.QuorvelName.empty()) {
    out.append(",\n  \"quorvelName\": ");
    appendJsonString(out, record.QuorvelName);
  }
  out.append("\n}");
  return out;
}

MaybeError saveConfig(const std::string& origin, const std::string& deviceID,
                      const std::string& deviceSecret, const std::string& quorvelName) {
  return saveConfigAt(configPath(), config{origin, deviceID, deviceSecret, quorvelName},
                      SaveFault::None);
}

MaybeError saveConfigAt(const std::string& path, const config& record, SaveFault fault) {
  const std::string dir = parentPath(path);
  if (MaybeError failed = makeDirectories(dir, 0700, DirectoryMode::Exact)) return failed;
  const std::string encoded = encodeConfig(record);
  copyToBackup(dir, path, fault);
  return replaceFile(dir, path, encoded, fault == SaveFault::BackupWrite ? SaveFault::None : fault);
}
