// The stand-in website's state and its answers to the bridge: claim, poll, report, disconnect.
// Pure: the server hands in request texts, the clock and fresh random values, and sends out
// what comes back; it also holds the lock around the state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One printer that the website lists in every poll answer, as the bridge will read it.
struct SitePrinter {
  std::string ID{};
  std::string Name{};
  std::string Kind{};
  std::string Host{};
  std::int64_t Port = 0;
  std::string APIKey{};
};

// A live status as a report carried it; optional members the bridge sent as null stay empty.
struct ReportedStatus {
  std::string ID{};
  bool Online = false;
  std::string State{};
  std::optional<std::string> FileName{};
  std::optional<std::int64_t> Progress{};
  std::optional<double> NozzleTemp{};
  std::optional<double> NozzleTarget{};
  std::optional<double> BedTemp{};
  std::optional<double> BedTarget{};
  std::optional<std::string> Message{};
  std::string Source{};
};

// The latest report for one printer: a status, or the error the bridge met instead.
struct PrinterReport {
  std::chrono::system_clock::time_point Time{};
  std::optional<ReportedStatus> Status{};
  std::string Error{};
};

struct PairedDevice {
  std::string DeviceID{};
  std::string DeviceSecret{};
  std::string DeviceName{};
  std::string Origin{};
};

struct SiteState {
  std::string BaseURL{};  // where the website listens, as in http://127.0.0.1:8780
  std::string AccountName = "Demo Print Shop";
  std::string PairingCode{};  // the code that pairs now; empty once used
  std::optional<PairedDevice> Device{};
  std::vector<SitePrinter> Printers{};
  std::map<std::string, PrinterReport> Latest{};  // by printer ID
};

// What the server sends back for one request.
struct WebAnswer {
  int Status = 200;
  std::string ContentType = "application/json";
  std::string Body{};
  std::string Location{};  // set for a redirect
};

// An answer together with the one console line it deserves (empty: print nothing).
struct SiteOutcome {
  WebAnswer Answer{};
  std::string Line{};
};

// The job id under which every poll lists `printer`.
std::string jobIDFor(const SitePrinter& printer);

// Texts from the bridge and the printers file reach the console: the text as it is when that is
// safe to print, otherwise quoted with escapes, so that no control character reaches a terminal.
std::string consoleText(std::string_view text);

// A pairing code of the form XXXX-XXXX from 8 random bytes, in letters and digits that cannot
// be mistaken for one another. Fewer bytes give a shorter code.
std::string makePairingCode(std::string_view randomBytes);

// Lower-case hexadecimal of the bytes: device ids and secrets.
std::string hexText(std::string_view bytes);

// Equal texts, compared in time that depends only on their lengths.
bool equalConstantTime(std::string_view a, std::string_view b);

// POST /api/printers/bridge/claim with {"code","deviceName","origin"}. The state's pairing code
// (compared without regard to ASCII letter case) pairs the device given by `deviceID` and
// `deviceSecret` and is used up: 200 {"deviceId","deviceSecret","quorvelName"}. Anything else is
// refused with 400 and {"error": "..."} and changes nothing.
SiteOutcome claimDevice(SiteState& site, std::string_view body, const std::string& deviceID,
                        const std::string& deviceSecret);

// True when `authorization` is "Bearer <deviceId>.<deviceSecret>" of the paired device.
bool isAuthorizedDevice(const SiteState& site, std::string_view authorization);

// GET /api/printers/bridge: 200 {"jobs":[...]} with one job per printer for the paired device;
// 401 for unknown credentials and after a disconnect. The server holds a 200 answer first.
SiteOutcome pollAnswer(const SiteState& site, std::string_view authorization);

// POST /api/printers/bridge with {"jobId","status":{...}} or {"error","jobId"}: records the
// report under the job's printer with time `now`. 401 as for the poll; 400 for a body that is
// not such a report; 404 for a job that no printer has.
SiteOutcome recordReport(SiteState& site, std::string_view authorization, std::string_view body,
                         std::chrono::system_clock::time_point now);

// Forgets the paired device, so that its polls answer 401, and makes `newCode` the pairing
// code. Answers with a redirect to the page; the line gives the new code and pair command.
SiteOutcome disconnectDevice(SiteState& site, const std::string& newCode);

// The pair command for the bridge, for the console and the page.
std::string pairCommand(std::string_view baseURL, std::string_view code);
