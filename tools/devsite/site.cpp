// The stand-in website's bridge API: what the real website does for one shop, in memory.
#include "devsite/site.h"

#include <array>
#include <optional>
#include <utility>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/text.h"

namespace {

std::string errorBody(std::string_view text) {
  std::string body = "{\"error\":";
  appendJsonString(body, text);
  body.push_back('}');
  return body;
}

// Splits one refusal into two texts: `text` goes back to the bridge as the JSON error, `line` only
// to the console, so the line may hold detail that the answer leaves out.
SiteOutcome refusal(int status, std::string_view text, std::string line) {
  return {WebAnswer{.Status = status, .Body = errorBody(text)}, std::move(line)};
}

// Changes only the bytes a to z, whatever the locale. Bytes of multi-byte UTF-8 characters lie
// outside that range and pass through untouched.
std::string upperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The fields of a reported live status, read into `status`.
std::array<JsonField, 11> statusFields(ReportedStatus& status) {
  // Each entry points into `status`, so `status` must stay alive and in place until decoding is
  // done.
  return {{{"id", &status.ID},
           {"online", &status.Online},
           {"state", &status.State},
           {"fileName", &status.FileName},
           {"progress", &status.Progress},
           {"nozzleTemp", &status.NozzleTemp},
           {"nozzleTarget", &status.NozzleTarget},
           {"bedTemp", &status.BedTemp},
           {"bedTarget", &status.BedTarget},
           {"message", &status.Message},
           {"source", &status.Source}}};
}

// Appends a pair such as ", nozzle 209.5/210". When just one value was reported the other shows as
// "?", as in ", bed 60/?"; when neither was, nothing is added.
void appendTemperature(std::string& out, std::string_view label, const std::optional<double>& now,
                       const std::optional<double>& target) {
  if (!now && !target) return;
  out.append(", ").append(label).push_back(' ');
  if (now)
    appendJsonNumber(out, *now);
  else
    out.push_back('?');
  out.push_back('/');
  if (target)
    appendJsonNumber(out, *target);
  else
    out.push_back('?');
}

// Builds a line that starts like "report Left (job-p1): printing, online, 42%". An empty Status
// marks an error report, so the line then ends with the error text.
std::string reportLine(const SitePrinter& printer, const PrinterReport& report) {
  std::string line = "report " + consoleText(printer.Name) + " (" + jobIDFor(printer) + "): ";
  if (!report.Status) return line + "error " + quoteText(report.Error);
  const ReportedStatus& status = *report.Status;
  line += consoleText(status.State);
  line += status.Online ? ", online" : ", offline";
  if (status.Progress) line += ", " + std::to_string(*status.Progress) + "%";
  appendTemperature(line, "nozzle", status.NozzleTemp, status.NozzleTarget);
  appendTemperature(line, "bed", status.BedTemp, status.BedTarget);
  if (status.FileName) line += ", file " + quoteText(*status.FileName);
  if (status.Message) line += ", message " + quoteText(*status.Message);
  return line;
}

// Builds each printer's job id and compares it, so the id's form is known to jobIDFor alone. The
// first match wins. The pointer leads into site.Printers and holds only while that vector is
// unchanged; null means no such job.
const SitePrinter* printerForJob(const SiteState& site, std::string_view jobID) {
  for (const SitePrinter& printer : site.Printers) {
    if (jobIDFor(printer) == jobID) return &printer;
  }
  return nullptr;
}

constexpr std::string_view kUnauthorized = "This computer was disconnected. Pair it again.";

}  // namespace

// Derived from the printer's ID alone, so the id is the same in every poll and a later report can
// still be matched to its printer.
std::string jobIDFor(const SitePrinter& printer) { return "job-" + printer.ID; }

std::string consoleText(std::string_view text) {
  std::string quoted = quoteText(text);
  // Exactly two characters more, with the text unchanged between them, means that quoting added
  // only the delimiters and escaped nothing: "abc" grows from 3 to 5. An escape changes the text,
  // and then the quoted form is kept.
  if (quoted.size() == text.size() + 2 && quoted.compare(1, text.size(), text) == 0) {
    return std::string(text);
  }
  return quoted;
}

std::string makePairingCode(std::string_view randomBytes) {
  // 32 symbols: a byte modulo 32 picks each of them equally often.
  static constexpr std::string_view kSymbols = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  for (std::size_t i = 0; i < randomBytes.size(); ++i) {
    // The hyphen goes in before the fifth symbol, so 8 bytes give 9 characters, while 4 or fewer
    // give no hyphen.
    if (i == 4) code.push_back('-');
    // For example, byte 33 gives 33 % 32 = 1, the symbol B.
    code.push_back(kSymbols[static_cast<unsigned char>(randomBytes[i]) % kSymbols.size()]);
  }
  return code;
}

std::string hexText(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char byte : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and so would the index from its
    // shift. As unsigned, 0xAF gives 10 and 15, thus "af".
    const auto value = static_cast<unsigned char>(byte);
    out.push_back(kHex[value >> 4]);
    out.push_back(kHex[value & 0xF]);
  }
  return out;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // The lengths of ids and secrets are no secret; their bytes are, so every byte is compared.
  if (a.size() != b.size()) return false;
  unsigned difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // OR keeps every differing bit found so far, so a later equal pair cannot clear it, and the
    // loop has no early exit.
    difference |=
        static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  }
  return difference == 0;
}

SiteOutcome claimDevice(SiteState& site, std::string_view body, const std::string& deviceID,
                        const std::string& deviceSecret) {
  std::string code, deviceName, origin;
  const JsonField fields[] = {{"code", &code}, {"deviceName", &deviceName}, {"origin", &origin}};
  const JsonDecoding claim = decodeJson(body, "claim", fields);
  // Tested before claim.Error alone, because broken JSON gets a general answer while a well-formed
  // but unsuitable claim is told the reason. This branch relies on Error being set whenever
  // WellFormed is false.
  if (!claim.WellFormed) {
    return refusal(400, "The claim is not valid JSON.",
                   "claim refused: " + errorText(*claim.Error));
  }
  if (claim.Error) {
    return refusal(400, "The claim is not valid: " + errorText(*claim.Error),
                   "claim refused: " + errorText(*claim.Error));
  }
  // " abcd-2345 " becomes "ABCD-2345". The hyphen is part of the comparison, so a code typed
  // without it is refused.
  const std::string given = upperASCII(trimSpace(code));
  if (given.empty()) {
    return refusal(400, "A pairing code is required.", "claim refused: no pairing code");
  }
  if (site.PairingCode.empty() || !equalConstantTime(given, upperASCII(site.PairingCode))) {
    return refusal(400, "This pairing code is not valid or was already used.",
                   "claim refused: pairing code " + quoteText(code) + " is not valid");
  }
  // The state changes only from here on, after every refusal has returned. A device paired earlier
  // is replaced, and its credentials then stop matching.
  site.Device = PairedDevice{deviceID, deviceSecret, deviceName, origin};
  site.PairingCode.clear();
  std::string answer = "{\"deviceId\":";
  appendJsonString(answer, deviceID);
  answer += ",\"deviceSecret\":";
  appendJsonString(answer, deviceSecret);
  answer += ",\"quorvelName\":";
  appendJsonString(answer, site.AccountName);
  answer += "}";
  return {WebAnswer{.Body = std::move(answer)}, "paired with " + quoteText(deviceName) +
                                                    " (device " + deviceID + ", origin " +
                                                    quoteText(origin) + ")"};
}

bool isAuthorizedDevice(const SiteState& site, std::string_view authorization) {
  if (!site.Device) return false;
  constexpr std::string_view kScheme = "BEARER ";  // the scheme name is caseless in HTTP
  // The length check also keeps the substr below within range, since it throws when its start lies
  // past the end.
  if (authorization.size() < kScheme.size() ||
      upperASCII(authorization.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  const std::string_view credentials = authorization.substr(kScheme.size());
  // The first dot separates the halves, so a device id must not contain one; a secret may. Ids
  // made by hexText never do.
  const std::size_t dot = credentials.find('.');
  if (dot == std::string_view::npos) return false;
  // Both halves are always compared, so the time taken does not tell which one was wrong.
  const bool idMatches = equalConstantTime(credentials.substr(0, dot), site.Device->DeviceID);
  const bool secretMatches =
      equalConstantTime(credentials.substr(dot + 1), site.Device->DeviceSecret);
  return idMatches & secretMatches;
}

// Leaves the state as it is, so every poll lists all printers again. Success returns an empty
// line, which keeps routine polls off the console.
SiteOutcome pollAnswer(const SiteState& site, std::string_view authorization) {
  if (!isAuthorizedDevice(site, authorization)) {
    return refusal(401, kUnauthorized,
                   "poll refused (401): no paired device with these credentials");
  }
  std::string body = "{\"jobs\":[";
  for (const SitePrinter& printer : site.Printers) {
    // The body ends in '[' only before the first job, as each job ends in '}'. With no printers
    // the answer is {"jobs":[]}.
    if (body.back() != '[') body.push_back(',');
    body += "{\"id\":";
    appendJsonString(body, jobIDFor(printer));
    body += ",\"printer\":{\"id\":";
    appendJsonString(body, printer.ID);
    body += ",\"name\":";
    appendJsonString(body, printer.Name);
    body += ",\"kind\":";
    appendJsonString(body, printer.Kind);
    body += ",\"host\":";
    appendJsonString(body, printer.Host);
    body += ",\"port\":";
    appendJsonInteger(body, printer.Port);
    body += ",\"apiKey\":";
    appendJsonString(body, printer.APIKey);
    // SitePrinter has no fields for these two, so they are sent as empty strings. The first brace
    // closes the printer, the second the job.
    body += ",\"accessCode\":\"\",\"serial\":\"\"}}";
  }
  body += "]}";
  return {WebAnswer{.Body = std::move(body)}, ""};
}

// Checks the credentials, then the JSON, then the choice of status or error, then the job. Nothing
// is stored until all have passed, so a refused report leaves the printer's previous one in place.
SiteOutcome recordReport(SiteState& site, std::string_view authorization, std::string_view body,
                         std::chrono::system_clock::time_point now) {
  if (!isAuthorizedDevice(site, authorization)) {
    return refusal(401, kUnauthorized,
                   "report refused (401): no paired device with these credentials");
  }
  std::string jobID;
  std::optional<std::string> error;
  ReportedStatus reported;
  bool hasStatus = false;
  const std::array<JsonField, 11> status = statusFields(reported);
  const JsonField fields[] = {
      {"jobId", &jobID}, {"error", &error}, {"status", JsonObject{status, &hasStatus}}};
  const JsonDecoding report = decodeJson(body, "report", fields);
  if (!report.WellFormed) {
    return refusal(400, "The report is not valid JSON.",
                   "report rejected: " + errorText(*report.Error));
  }
  if (report.Error) {
    return refusal(400, "The report is not valid: " + errorText(*report.Error),
                   "report rejected: " + errorText(*report.Error));
  }
  // Equal flags mean both were given or neither was. Past this check, a missing status guarantees
  // that `error` holds a value, which the dereference below needs.
  if (hasStatus == error.has_value()) {
    return refusal(400, "A report holds either a status or an error.",
                   "report rejected for job " + quoteText(jobID) +
                       ": it must hold either a status or an error");
  }
  const SitePrinter* printer = printerForJob(site, jobID);
  if (printer == nullptr) {
    return refusal(404, "No such job.", "report rejected: no job " + quoteText(jobID));
  }
  PrinterReport& latest = site.Latest[printer->ID];
  // Starts from a blank report, so an error does not keep the status of an earlier report, nor a
  // status an earlier error.
  latest = PrinterReport{.Time = now};
  if (hasStatus) {
    latest.Status = std::move(reported);
  } else {
    latest.Error = std::move(*error);
  }
  // Reads the stored report, because `reported` or `error` has been moved from by now.
  return {WebAnswer{.Body = "{\"ok\":true}"}, reportLine(*printer, latest)};
}

SiteOutcome disconnectDevice(SiteState& site, const std::string& newCode) {
  std::string line;
  // Must come before the reset, since the line quotes the device being forgotten. With no device
  // paired, the call still sets the new code and the line starts with it.
  if (site.Device) {
    line = "disconnected device " + site.Device->DeviceID + " (" +
           quoteText(site.Device->DeviceName) + "): its polls now answer 401. ";
  }
  site.Device.reset();
  site.PairingCode = newCode;
  line += "Pairing code: " + newCode + " - pair again with: " + pairCommand(site.BaseURL, newCode);
  // After a 303 the browser fetches "/" with GET, so reloading the page does not send the
  // disconnect again.
  return {
      WebAnswer{
          .Status = 303, .ContentType = "text/plain", .Body = "Disconnected.\n", .Location = "/"},
      std::move(line)};
}

// Both values go in unquoted, so they must be free of spaces and shell characters; codes from
// makePairingCode hold only letters, digits and a hyphen.
std::string pairCommand(std::string_view baseURL, std::string_view code) {
  return "quorvel-bridge pair -url " + std::string(baseURL) + " -code " + std::string(code);
}
