// The pairing file is the bridge's only lasting state; it is only ever replaced by a rename.
#include "pairing/pairing_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "pairing/origin.h"

namespace {

// Names are drawn at random, so a clash means another writer right now; give up after this many.
constexpr int kTempNameAttempts = 100;

// A signal may interrupt the reservation of room; it is tried again this many times.
constexpr int kInterruptedAttempts = 100;

// A temporary file unchanged for this long belongs to no save on its way.
constexpr std::chrono::minutes kLeftoverAge{10};

// A copy of the pairing file for the backup gets room taken before the claim up to this size;
// the largest pairing file a claim answer (at most 1 MiB, every byte escaped as \u00XX) can
// give is about 6 MiB.
constexpr off_t kLargestBackupRoom = 8 * 1024 * 1024;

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

// Takes room for the first `size` bytes of `fd` on the storage device, so that writing them
// later cannot fail for want of space.
MaybeError reserveRoom(int fd, std::size_t size, const std::string& path) {
  if (size == 0) return std::nullopt;
  int failure = EINTR;
  for (int attempt = 0; attempt < kInterruptedAttempts && failure == EINTR; ++attempt) {
    failure = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  }
  if (failure != 0) return fileError("fallocate", path, failure);
  return std::nullopt;
}

// A new temporary file in `dir`, owner-only whatever the file-creation mask, with room for
// `size` bytes; nothing is left behind when it fails.
Result<ReservedFile> reserveFile(const std::string& dir, std::size_t size) {
  Result<TempFile> created = createTempFile(dir);
  if (!created.ok()) return created.error();
  const ReservedFile file{created.value().FD, created.value().Path, size};
  ::fchmod(file.FD, 0600);
  if (MaybeError failed = reserveRoom(file.FD, size, file.Path)) {
    ::close(file.FD);
    ::unlink(file.Path.c_str());
    return *failed;
  }
  return file;
}

void discard(ReservedFile& file) {
  if (file.FD >= 0) ::close(file.FD);
  if (!file.Path.empty()) ::unlink(file.Path.c_str());
  file = ReservedFile{};
}

// Puts `bytes` at `path` through `file`: written over its room, cut to their length, flushed and
// renamed, so that a reader, or a crash at any moment, finds the old content or the new one
// whole, never a part. The file is closed on every way out; after the rename its name is gone.
MaybeError writeInPlace(ReservedFile& file, const std::string& path, std::string_view bytes,
                        SaveFault fault) {
  const int fd = std::exchange(file.FD, -1);
  MaybeError failed;
  if (bytes.size() > file.Room) failed = reserveRoom(fd, bytes.size(), file.Path);
  if (!failed) {
    failed = fault == SaveFault::Write ? injectedFault("write", file.Path)
                                       : writeAll(fd, bytes, file.Path);
  }
  // The room taken beyond the content goes: the file holds the content and nothing after it.
  if (!failed && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    failed = fileError("truncate", file.Path, errno);
  }
  if (!failed && fault == SaveFault::Flush) failed = injectedFault("sync", file.Path);
  if (!failed && ::fsync(fd) != 0) failed = fileError("sync", file.Path, errno);
  if (failed) {
    ::close(fd);
    return failed;
  }
  const int closed = ::close(fd);
  if (fault == SaveFault::Close) return injectedFault("close", file.Path);
  if (closed != 0) return fileError("close", file.Path, errno);
  if (::rename(file.Path.c_str(), path.c_str()) != 0) {
    return fileError("rename " + file.Path, path, errno);
  }
  file.Path.clear();  // the name is the pairing file's now, or the backup's
  return std::nullopt;
}

// Nothing, or a regular file, may stand where a save renames its file: a directory would stop
// the rename, and anything else (a link, a FIFO, a device) is not the bridge's to replace. The
// size of the regular file, 0 when there is none.
Result<off_t> replaceableSize(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return off_t{0};
    return fileError("stat", path, errno);
  }
  if (!S_ISREG(info.st_mode)) return notRegularFileError(path, info.st_mode);
  return info.st_size;
}

// A copy of the previous pairing, so that a bad replacement can still be fallen back from. It
// is replaced whole like the pairing file itself: truncating it in place first would lose the
// only other copy of a pairing if the write then failed (a full disk, the process killed). Its
// room was taken with the save's; without it the copy is tried all the same. A failure leaves
// the backup as it was and is no reason to fail the save.
void copyToBackup(PreparedSave& save, SaveFault fault) {
  Result<std::string> current = readRegularFile(save.Path);
  if (!current.ok() || current.value().empty()) return discard(save.Backup);
  if (save.Backup.FD < 0) {
    Result<ReservedFile> file = reserveFile(parentPath(save.Path), 0);
    if (!file.ok()) return;
    save.Backup = file.value();
  }
  if (writeInPlace(save.Backup, save.Path + ".bak", current.value(),
                   fault == SaveFault::BackupWrite ? SaveFault::Write : SaveFault::None)) {
    discard(save.Backup);
  }
}

bool isTempFileName(std::string_view name) {
  constexpr std::string_view prefix = "bridge-", suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return false;
  }
  const std::string_view number =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A save killed between creating its temporary file and the rename leaves the file behind, with
// a device secret in it. Such leftovers go: regular files of the temporary files' name in the
// pairing folder (never through a link, never elsewhere) that have not changed for
// kLeftoverAge. A save on its way has changed its own more recently: it is made ready just
// before a claim, which lasts 35 seconds at most.
void removeLeftovers(const std::string& dir) {
  const int dirFD = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFD < 0) return;
  DIR* listing = ::fdopendir(dirFD);
  if (listing == nullptr) {
    ::close(dirFD);
    return;
  }
  const std::time_t cutoff =
      std::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(kLeftoverAge).count();
  while (const dirent* entry = ::readdir(listing)) {
    if (!isTempFileName(entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(dirFD, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode) && info.st_mtime < cutoff) ::unlinkat(dirFD, entry->d_name, 0);
  }
  ::closedir(listing);
}

// Takes away what the preparation made: the temporary files, and the folders it created, with
// rmdir alone, so that a folder that holds anything by now stays.
void abandon(PreparedSave& save) {
  discard(save.Pairing);
  discard(save.Backup);
  for (auto made = save.MadeDirectories.rbegin(); made != save.MadeDirectories.rend(); ++made) {
    ::rmdir(made->c_str());
  }
  save.MadeDirectories.clear();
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
  PreparedSave save;
  if (MaybeError failed = prepareSave(path, save)) return failed;
  return finishSave(save, record, fault);
}

PreparedSave::~PreparedSave() { abandon(*this); }

MaybeError prepareSave(const std::string& path, PreparedSave& save) {
  abandon(save);
  save.Path = path;
  const std::string dir = parentPath(path);
  MaybeError failed = makeDirectories(dir, 0700, DirectoryMode::Exact, &save.MadeDirectories);
  Result<off_t> current = off_t{0};
  if (!failed) {
    current = replaceableSize(path);
    if (!current.ok()) failed = current.error();
  }
  if (!failed) {
    const Result<off_t> backup = replaceableSize(path + ".bak");
    if (!backup.ok()) failed = backup.error();
  }
  if (!failed) {
    Result<ReservedFile> pairing = reserveFile(dir, kPairingRoom);
    if (pairing.ok()) {
      save.Pairing = pairing.value();
    } else {
      failed = pairing.error();
    }
  }
  if (failed) {
    abandon(save);
    return failed;
  }
  // The backup's copy is worth room too, but no reason to refuse a pairing: without it, the
  // copy is tried when the save is finished. A pairing file of an absurd size gets none.
  const off_t currentSize = current.value();
  if (currentSize > 0 && currentSize <= kLargestBackupRoom) {
    Result<ReservedFile> backup = reserveFile(dir, static_cast<std::size_t>(currentSize));
    if (backup.ok()) save.Backup = backup.value();
  }
  return std::nullopt;
}

MaybeError finishSave(PreparedSave& save, const config& record, SaveFault fault) {
  if (save.Pairing.FD < 0) return makeError("the pairing file's save was not made ready");
  const std::string encoded = encodeConfig(record);
  removeLeftovers(parentPath(save.Path));
  copyToBackup(save, fault);
  MaybeError failed = writeInPlace(save.Pairing, save.Path, encoded,
                                   fault == SaveFault::BackupWrite ? SaveFault::None : fault);
  if (failed) {
    abandon(save);
    return failed;
  }
  save.MadeDirectories.clear();  // they hold the pairing now
  return std::nullopt;
}
