// The bridge loop's state machine, driven through its seams with scripted pairings and polls
// and a sleep that only records, so that minutes of backoff pass in microseconds.
#include "service/supervisor.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using std::chrono::seconds;

// A readable pairing as the loop loads it. Id, name and origin can be varied separately because
// the loop reacts to a changed id, but not to a new name or origin under the same id.
config pairing(std::string id, std::string name = "Smith & Sons",
               std::string origin = "https://site.example") {
  return config{std::move(origin), std::move(id), "secret-" + std::string(id), std::move(name)};
}

// An ordinary poll failure: the loop prints this text after "error: " and backs off, but does not
// count it as a revocation.
Error unreachable() { return makeError("website poll failed: connection refused"); }
// Built by revokedError so that the loop can tell it from an ordinary failure and count it towards
// the three that stop the polling.
Error revoked() { return revokedError(std::string(kRevokedText)); }

// One scripted run: what each reading of the pairing file gives, what each poll returns, and
// everything the loop did in order, as "status: ...", "error: ...", "sleep N", "poll ID".
struct Script {
  // Consumed by every reading of the pairing file, including those made while waiting for a new
  // device id, so a script must hold entries for the wait as well.
  std::deque<Result<config>> Pairings{};
  // May be shorter than Pairings: once it is empty, each further poll succeeds.
  std::deque<MaybeError> Polls{};
  std::vector<std::string> Events{};
  SupervisorState State{};

  void run() {
    auto load = [this]() -> Result<config> {
      // An empty deque has no front, so a reading too many gives an error instead. The loop would
      // turn that into a "Not paired" line and a sleep, which the exact event lists would show.
      Result<config> next = Pairings.empty() ? Result<config>(makeError("script ran out"))
                                             : Pairings.front();
      if (!Pairings.empty()) Pairings.pop_front();
      return next;
    };
    auto poll = [this](const config& c) -> MaybeError {
      Events.push_back("poll " + c.DeviceID);
      MaybeError next = Polls.empty() ? MaybeError{} : Polls.front();
      if (!Polls.empty()) Polls.pop_front();
      return next;
    };
    auto sleep = [this](seconds s) { Events.push_back("sleep " + std::to_string(s.count())); };
    // Keeps the kind of line in the record, so a status printed as an error, or the reverse, fails
    // the comparison.
    auto print = [this](LineKind kind, std::string_view text) {
      Events.push_back((kind == LineKind::Status ? "status: " : "error: ") + std::string(text));
    };
    // Pairings.size() is taken before the first reading and ends the otherwise endless loop. The
    // event lists fit only if it counts readings, those of the wait included: seven entries in the
    // third-revocation test give three polls, three waiting reads and one last poll.
    supervise(State, load, poll, sleep, print, Pairings.size());
  }
};

std::vector<Result<config>> repeat(const Result<config>& item, int count) {
  return std::vector<Result<config>>(static_cast<std::size_t>(count), item);
}

}  // namespace

// Polls stays empty, so every poll succeeds and no sleep comes between the lines. The last pairing
// has an empty name, which leaves the parentheses empty.
TEST(Supervise, AnnouncesOnlyWhenTheDeviceIDChanges) {
  Script s;
  s.Pairings = {pairing("dev-1"), pairing("dev-1", "Renamed", "https://other.example"),
                pairing("dev-2", "")};
  s.run();
  EXPECT_EQ(s.Events, (std::vector<std::string>{
                          "status: Printer bridge connected to https://site.example (Smith & Sons)",
                          "poll dev-1",
                          "poll dev-1",  // another origin and name under the same id: no line
                          "status: Printer bridge connected to https://site.example ()",
                          "poll dev-2",
                      }));
}

// The first revocation sleeps 3 and sets the next delay to 6. Two failed reads sleep a fixed 2
// each and leave that 6 alone, so the unreachable poll sleeps 6 and the second revocation 12.
TEST(Supervise, UnreadablePairingFilePrintsAndSleepsTwoSecondsKeepingTheCounts) {
  Script s;
  const Result<config> missing = makeError("open bridge.json: No such file");
  s.Pairings = {pairing("dev-1"), missing, missing, pairing("dev-1"), pairing("dev-1")};
  s.Polls = {revoked(), unreachable(), revoked()};
  s.run();
  EXPECT_EQ(s.Events, (std::vector<std::string>{
                          "status: Printer bridge connected to https://site.example (Smith & Sons)",
                          "poll dev-1", "error: " + std::string(kRevokedText), "sleep 3",
                          "status: Not paired. Paste a pairing code from Printers.", "sleep 2",
                          "status: Not paired. Paste a pairing code from Printers.", "sleep 2",
                          // Same device id when the file is back: no announcement; the delay
                          // and the revocation count carried over the failed reads.
                          "poll dev-1", "error: website poll failed: connection refused", "sleep 6",
                          "poll dev-1", "error: " + std::string(kRevokedText), "sleep 12",
                      }));
  // The unreachable poll between the two revocations neither adds to the count nor clears it.
  EXPECT_EQ(s.State.Revocations, 2);
}

TEST(Supervise, BackoffDoublesToSixtySecondsAndResetsAfterSuccess) {
  Script s;
  for (const auto& p : repeat(pairing("dev-1"), 9)) s.Pairings.push_back(p);
  // Seven failures sleep 3, 6, 12, 24, 48, then 60 twice, as doubling 48 would give 96. The
  // success sleeps nothing and puts the delay back, so the ninth poll's failure sleeps 3 again.
  s.Polls = {unreachable(), unreachable(), unreachable(), unreachable(), unreachable(),
             unreachable(), unreachable(), MaybeError{}, unreachable()};
  s.run();
  std::vector<std::string> sleeps;
  for (const std::string& e : s.Events) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (e.rfind("sleep", 0) == 0) sleeps.push_back(e);
  }
  EXPECT_EQ(sleeps, (std::vector<std::string>{"sleep 3", "sleep 6", "sleep 12", "sleep 24",
                                              "sleep 48", "sleep 60", "sleep 60", "sleep 3"}));
}

TEST(Supervise, SuccessWithoutJobsPollsAgainAtOnce) {
  Script s;
  s.Pairings = {pairing("dev-1"), pairing("dev-1"), pairing("dev-1")};
  s.run();
  EXPECT_EQ(s.Events.size(), 4u);  // the announcement and three polls, no sleep
  for (const std::string& e : s.Events) EXPECT_EQ(e.find("sleep"), std::string::npos);
}

// The third revocation prints the disconnected line in place of its own text. From then on the
// loop sleeps 5 before each reading and polls nothing until a different device id appears; a new
// name and origin under dev-1 do not end the wait.
TEST(Supervise, ThirdRevocationWaitsForAnotherDeviceID) {
  Script s;
  const Result<config> missing = makeError("missing");
  s.Pairings = {pairing("dev-1"), pairing("dev-1"), pairing("dev-1"),
                // the wait: unreadable, same id with a new secret and origin, then a new id
                missing, pairing("dev-1", "X", "https://other.example"), pairing("dev-2", "New Shop"),
                pairing("dev-2", "New Shop")};
  s.Polls = {revoked(), revoked(), revoked(), MaybeError{}};
  s.run();
  const std::string announce = "status: Printer bridge connected to https://site.example (";
  EXPECT_EQ(s.Events, (std::vector<std::string>{
                          announce + "Smith & Sons)",
                          "poll dev-1", "error: " + std::string(kRevokedText), "sleep 3",
                          "poll dev-1", "error: " + std::string(kRevokedText), "sleep 6",
                          "poll dev-1", "error: " + std::string(kDisconnectedLine),
                          "sleep 5", "sleep 5", "sleep 5",
                          "status: Paired again with New Shop.",
                          announce + "New Shop)",
                          "poll dev-2",
                      }));
  // Two backoff sleeps had moved the delay to 12, and three revocations had been counted. Neither
  // is carried over to the new pairing after its successful poll.
  EXPECT_EQ(s.State.Revocations, 0);
  EXPECT_EQ(s.State.Backoff, seconds(3));
}

// The count runs 1, 1, 2, 3 in the first case and reaches the limit; in the second the success
// clears it, giving 1, 0, 1, 2.
TEST(Supervise, RevocationsNeedNotFollowEachOther) {
  struct Case {
    const char* Name;
    std::vector<MaybeError> Polls;
    bool Waits;
  };
  const Case cases[] = {
      {"revoked, unreachable, revoked, revoked", {revoked(), unreachable(), revoked(), revoked()}, true},
      {"revoked, success, revoked, revoked", {revoked(), MaybeError{}, revoked(), revoked()}, false},
      {"two revocations", {revoked(), revoked()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Script s;
    // One reading per poll, so the run ends right after the last poll and before the wait's first
    // sleep.
    for (const auto& p : repeat(pairing("dev-1"), static_cast<int>(c.Polls.size()))) {
      s.Pairings.push_back(p);
    }
    s.Polls.assign(c.Polls.begin(), c.Polls.end());
    s.run();
    const bool waited = std::find(s.Events.begin(), s.Events.end(),
                                  "error: " + std::string(kDisconnectedLine)) != s.Events.end();
    EXPECT_EQ(waited, c.Waits);
    // The third revocation itself is not printed and not followed by a backoff sleep.
    if (c.Waits) {
      EXPECT_EQ(s.Events.back(), "error: " + std::string(kDisconnectedLine));
    }
  }
}

// The wrapped error has a different text, so reaching the disconnected line shows that the
// revocation is found through the wrapping and not by comparing messages.
TEST(Supervise, RecognisesAWrappedRevocation) {
  Script s;
  s.Pairings = {pairing("dev-1"), pairing("dev-1"), pairing("dev-1")};
  const Error wrapped = wrapError("poll: %w", revoked());
  s.Polls = {wrapped, wrapped, wrapped};
  s.run();
  EXPECT_EQ(s.Events.back(), "error: " + std::string(kDisconnectedLine));
}
