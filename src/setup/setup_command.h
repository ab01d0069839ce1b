// quorvel-printers setup: pairs the bridge's system service and starts it, in one command run as
// root: the claim is the pair command's own, written by the service's account into its folder;
// then the service is (re)started, its first poll awaited, and the printers found listed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// Where the system service lives. The defaults are the package's; tests point them elsewhere.
struct ServicePlace {
  std::string StateParent = "/var/lib";  // the service's XDG_CONFIG_HOME
  std::string StateName = "quorvel";     // its folder there: bridge.json, bridge.log
  std::string Account = "_quorvel";
  std::string Unit = "quorvel-bridge.service";
  std::string SystemdRuntime = "/run/systemd/system";  // present when systemd runs this computer
  std::string Systemctl = "/usr/bin/systemctl";
  std::chrono::milliseconds FirstPollWait{std::chrono::seconds(90)};
  std::chrono::milliseconds StatusInterval{500};
  bool ListPrinters = true;  // false: no find at the end (tests: no network beyond loopback)
};

// The whole command; writes to `outFD` and `errFD` as it goes, reads a code from `inputFD` when
// none is given. Returns the exit status: 0 set up, 1 failed (an existing pairing is then left as
// it was), 2 bad usage.
int runSetup(const std::vector<std::string>& args, int inputFD, int outFD, int errFD,
             const ServicePlace& place);
