// The system service's account and folder, as the set-up command (running as root) meets them:
// root only ever creates the folder; everything inside it is written by the account itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

struct ServiceAccount {
  std::string Name{};
  uid_t UID = 0;
  gid_t GID = 0;
};

// The account from the account database. Errors: "there is no account NAME", or a root account.
Result<ServiceAccount> lookUpServiceAccount(const std::string& name);

// Makes sure `parent`/`name` is a real folder (no link) of the account's, mode 0700: creates it
// when it is missing, takes over one that root made; refuses one that belongs to anyone else,
// with the uid, the owner's name and the command that moves it out of the way.
// `parent` must be root's.
MaybeError prepareStateFolder(const std::string& parent, const std::string& name,
                              const ServiceAccount& account);

// What a child process wrote into a pipe until it closed it, and how it ended: Exited is false
// when it was killed or could not be waited for.
struct ChildEnd {
  std::string Output{};
  bool Exited = false;
  int ExitStatus = 0;
};

// Reads `readEnd` to its end, closes it and reaps `child`.
ChildEnd collectChild(int readEnd, pid_t child);

// What a job run under the account handed back: its exit status and what it wrote.
struct AccountRun {
  int ExitStatus = 0;
  std::string Output{};
};

// Runs `job` in a child process that has become the account (its groups, group id and user id,
// no way back to root) and returns the text it returns; its exit status is 0, or 1 when `job`
// says it failed. The job sees the account's own permissions only, so it cannot write where
// the account may not, whatever links it finds.
template <typename Job>
Result<AccountRun> runAsAccount(const ServiceAccount& account, Job&& job);

// The machinery under runAsAccount.
using AccountJob = bool (*)(void* context, std::string& output);
Result<AccountRun> runAsAccountWith(const ServiceAccount& account, AccountJob job, void* context);

template <typename Job>
Result<AccountRun> runAsAccount(const ServiceAccount& account, Job&& job) {
  return runAsAccountWith(
      account,
      [](void* context, std::string& output) { return (*static_cast<std::remove_reference_t<Job>*>(context))(output); },
      &job);
}
