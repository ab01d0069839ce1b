#include "setup/service_account.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace {

// Reads errno, so it has to run before any close or other call that could overwrite the failure's
// number.
Error systemError(const std::string& what) { return makeError(what + ": " + std::strerror(errno)); }

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int FD = -1;
  explicit Descriptor(int fd) : FD(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (FD >= 0) close(FD);
  }
};

// Becomes the account for good: the supplementary groups go first, while still root.
bool becomeAccount(const ServiceAccount& account) {
  const gid_t groups[] = {account.GID};
  if (setgroups(1, groups) != 0) return false;
  // Group before user: once the user id is no longer root's, the process may not change its group
  // ids. Real, effective and saved ids all go, since a saved id of 0 would let the process switch
  // back.
  if (setresgid(account.GID, account.GID, account.GID) != 0) return false;
  if (setresuid(account.UID, account.UID, account.UID) != 0) return false;
  // The way back must be closed: a process that could become root again is not the account.
  return setuid(0) != 0 && getuid() == account.UID && geteuid() == account.UID;
}

// The name of the account with this uid; empty when it has none.
std::string accountNameOf(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  return found->pw_name;
}

}  // namespace

Result<ServiceAccount> lookUpServiceAccount(const std::string& name) {
  // The record's strings live in this buffer. An unknown name is no failure of getpwnam_r: it
  // returns 0 and leaves found null, hence the two tests.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int failed = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (failed != 0 || found == nullptr) return makeError("there is no account " + name);
  if (found->pw_uid == 0 || found->pw_gid == 0) {
    return makeError("the account " + name + " is root's: the bridge must not run as root");
  }
  return ServiceAccount{name, found->pw_uid, found->pw_gid};
}

MaybeError prepareStateFolder(const std::string& parent, const std::string& name,
                              const ServiceAccount& account) {
  const std::string path = parent + "/" + name;
  const Descriptor parentFD(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parentFD.FD < 0) return systemError("open " + parent);
  struct stat parentInfo {};
  if (fstat(parentFD.FD, &parentInfo) != 0) return systemError("stat " + parent);
  // Whoever may write to the parent could swap the folder for a link between the checks below.
  if (parentInfo.st_uid != 0 || (parentInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return makeError(parent + " is not root's alone: the bridge's folder cannot be made safely there");
  }
  if (mkdirat(parentFD.FD, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return systemError("mkdir " + path);
  }
  // O_NOFOLLOW: a link in the folder's place is refused, never followed.
  const Descriptor folder(
      openat(parentFD.FD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.FD < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return makeError(path + " is not a folder");
    return systemError("open " + path);
  }
  struct stat info {};
  if (fstat(folder.FD, &info) != 0) return systemError("stat " + path);
  if (info.st_uid != 0 && info.st_uid != account.UID) {
    // Not taken over: it may hold another program's or person's files. A folder moved away
    // keeps them, and setup then makes a new one of the account's.
    const std::string owner = accountNameOf(info.st_uid);
    return makeError(path + " belongs to another account (uid " + std::to_string(info.st_uid) +
                     (owner.empty() ? "" : ", " + owner) + "), not to " + account.Name +
                     ": move it away with sudo mv " + shellWord(path) + " " +
                     shellWord(path + ".old") + " and run sudo quorvel-printers setup again");
  }
  if (info.st_uid != account.UID || info.st_gid != account.GID) {
    if (fchown(folder.FD, account.UID, account.GID) != 0) return systemError("chown " + path);
  }
  if ((info.st_mode & 07777) != 0700 && fchmod(folder.FD, 0700) != 0) {
    return systemError("chmod " + path);
  }
  return std::nullopt;
}

Result<AccountRun> runAsAccountWith(const ServiceAccount& account, AccountJob job, void* context) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return systemError("pipe");
  const pid_t child = fork();
  if (child < 0) {
    const Error failed = systemError("fork");
    close(ends[0]);
    close(ends[1]);
    return failed;
  }
  if (child == 0) {
    close(ends[0]);
    std::string output;
    int status = 2;  // could not become the account: nothing of the job ran
    if (becomeAccount(account)) status = job(context, output) ? 0 : 1;
    for (std::size_t sent = 0; sent < output.size();) {
      const ssize_t wrote = write(ends[1], output.data() + sent, output.size() - sent);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    // No exit handlers and no flushing of the parent's buffers a second time.
    _exit(status);
  }
  // While the parent holds a write end, read never reports the end of the pipe and collectChild
  // would wait for ever.
  close(ends[1]);
  const ChildEnd ended = collectChild(ends[0], child);
  if (!ended.Exited) return makeError("the part run as " + account.Name + " was killed");
  if (ended.ExitStatus == 2) return makeError("could not become the account " + account.Name);
  return AccountRun{ended.ExitStatus, ended.Output};
}

// Reads before it waits: a child with more output than the pipe holds blocks in write, and would
// never exit if nobody read.
ChildEnd collectChild(int readEnd, pid_t child) {
  ChildEnd ended;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(readEnd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ended.Output.append(buffer, static_cast<std::size_t>(got));
  }
  close(readEnd);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return ended;
  }
  // After a death by signal ExitStatus keeps its 0, so callers must look at Exited first.
  ended.Exited = WIFEXITED(status);
  if (ended.Exited) ended.ExitStatus = WEXITSTATUS(status);
  return ended;
}
