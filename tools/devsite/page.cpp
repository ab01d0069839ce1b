// A plain HTML page with no script: it reloads itself through a meta refresh.
#include "devsite/page.h"

#include <ctime>

#include "common/json_write.h"
#include "common/text.h"

namespace {

constexpr std::string_view kDash = "\u2014";

std::string number(double value) {
  std::string out;
  appendJsonNumber(out, value);
  return out;
}

// One missing value shows as "?" beside the other, so a reading without a target ends in " / ?";
// the dash appears only when both are missing.
std::string temperatures(const std::optional<double>& now, const std::optional<double>& target) {
  if (!now && !target) return std::string(kDash);
  return (now ? number(*now) : "?") + " / " + (target ? number(*target) : "?");
}

// Puts both arguments into the markup as they are, so the caller must pass text through htmlEscape
// first. Only fixed words, the percentage and the dash are passed without it.
std::string cell(std::string_view escaped, std::string_view cssClass = {}) {
  std::string out = "<td";
  if (!cssClass.empty()) out.append(" class=\"").append(cssClass).append("\"");
  out.append(">").append(escaped).append("</td>");
  return out;
}

// Port 0 stands for no port to show, and then the host appears without a colon.
std::string address(const SitePrinter& printer) {
  if (printer.Port == 0) return printer.Host;
  return printer.Host + ":" + std::to_string(printer.Port);
}

// The cast drops fractions, so 1999 ms gives "1 s ago". A report less than a second old, or
// stamped later than now because the system clock was set back, reads "just now" instead of
// showing zero or a negative age.
std::string age(std::chrono::system_clock::time_point time,
                std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - time).count();
  return seconds <= 0 ? "just now" : std::to_string(seconds) + " s ago";
}

// Each way through must fill the eleven columns that renderPage heads. The first three cells are
// shared; then come one cell spanning 8 (no report), or 1 + 6 + 1 (error), or 7 + 1 (status). A
// new column means changing these spans, the heading row and the empty-table row together.
std::string printerRow(const SitePrinter& printer, const PrinterReport* report,
                       std::chrono::system_clock::time_point now) {
  std::string row = "<tr>";
  row += cell(htmlEscape(printer.Name)) + cell(htmlEscape(printer.Kind)) +
         cell(htmlEscape(address(printer)));
  if (report == nullptr) {
    row += "<td colspan=\"8\" class=\"quiet\">no report yet</td></tr>\n";
    return row;
  }
  // A report without a status is a failed one: its error text takes the place of the six columns
  // from Online to Message, while the time of the report is still shown.
  if (!report->Status) {
    row += cell("error", "bad") + "<td colspan=\"6\" class=\"bad\">" + htmlEscape(report->Error) +
           "</td>";
  } else {
    const ReportedStatus& status = *report->Status;
    row += cell(htmlEscape(status.State), status.Online ? "good" : "quiet");
    row += cell(status.Online ? "yes" : "no");
    row += cell(status.Progress ? std::to_string(*status.Progress) + "%" : std::string(kDash));
    row += cell(htmlEscape(temperatures(status.NozzleTemp, status.NozzleTarget)));
    row += cell(htmlEscape(temperatures(status.BedTemp, status.BedTarget)));
    row += cell(status.FileName ? htmlEscape(*status.FileName) : std::string(kDash));
    row += cell(status.Message ? htmlEscape(*status.Message) : std::string(kDash));
  }
  row += cell(htmlEscape(formatClock(report->Time) + " (" + age(report->Time, now) + ")"));
  row += "</tr>\n";
  return row;
}

// Both states post to the same /disconnect path and differ only in the button's label, so that one
// handler serves both unpairing and asking for a new code.
std::string pairingSection(const SiteState& site) {
  std::string out = "<section>\n";
  if (site.Device) {
    out += "<p>Paired with <b>" + htmlEscape(site.Device->DeviceName) + "</b> (device " +
           htmlEscape(site.Device->DeviceID) + ", origin " + htmlEscape(site.Device->Origin) +
           ").</p>\n<form method=\"post\" action=\"/disconnect\"><button type=\"submit\">"
           "Disconnect this computer</button></form>\n";
  } else {
    // pairCommand gets the raw URL and code, and its whole result is escaped once. Escaping the
    // parts first would escape their ampersands twice and show a wrong command.
    out += "<p>No computer is paired. Pairing code: <code class=\"code\">" +
           htmlEscape(site.PairingCode) + "</code></p>\n<p>Pair the bridge with: <code>" +
           htmlEscape(pairCommand(site.BaseURL, site.PairingCode)) +
           "</code></p>\n<form method=\"post\" action=\"/disconnect\"><button type=\"submit\">"
           "New pairing code</button></form>\n";
  }
  return out + "</section>\n";
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  // Going byte by byte is enough: the five special characters are ASCII, and no byte of a
  // multi-byte UTF-8 sequence equals an ASCII character.
  for (const char c : toValidUTF8(text)) {
    switch (c) {
      // Each input character is looked at once, so the ampersands written here are not escaped
      // again. Text already escaped does change: "&lt;" becomes "&amp;lt;", so call this once per
      // value.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string formatClock(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "??:??:??";
  char text[16] = {};
  // strftime returns 0 when the text does not fit; eight characters and the closing zero fit well
  // within the 16 bytes.
  if (std::strftime(text, sizeof text, "%H:%M:%S", &local) == 0) return "??:??:??";
  return text;
}

// Builds the page from one state and one `now`, so the ages in the rows and the "Updated" time at
// the foot agree.
std::string renderPage(const SiteState& site, std::chrono::system_clock::time_point now,
                       std::chrono::seconds refresh) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"" +
      std::to_string(refresh.count()) +
      "\">\n<title>Quorvel devsite \u2014 Printers</title>\n<style>\n"
      "body{font-family:system-ui,sans-serif;margin:2em;color:#222}\n"
      "table{border-collapse:collapse}th,td{padding:.3em .7em;border-bottom:1px solid #ddd;"
      "text-align:left}\n.good{color:#176b2c}.bad{color:#a11}.quiet{color:#777}\n"
      "code.code{font-size:1.4em;letter-spacing:.1em}\n</style>\n</head>\n<body>\n"
      "<h1>Printers \u2014 " +
      htmlEscape(site.AccountName) + "</h1>\n";
  page += pairingSection(site);
  page +=
      "<table>\n<thead><tr><th>Printer</th><th>Kind</th><th>Address</th><th>State</th>"
      "<th>Online</th><th>Progress</th><th>Nozzle \u00b0C</th><th>Bed \u00b0C</th><th>File</th>"
      "<th>Message</th><th>Reported</th></tr></thead>\n<tbody>\n";
  for (const SitePrinter& printer : site.Printers) {
    // Rows follow the order of site.Printers and are joined to their reports by ID. A printer
    // without an entry passes null and gets the "no report yet" row; a report whose ID is not
    // listed is not shown.
    const auto latest = site.Latest.find(printer.ID);
    page += printerRow(printer, latest == site.Latest.end() ? nullptr : &latest->second, now);
  }
  if (site.Printers.empty()) {
    page += "<tr><td colspan=\"11\" class=\"quiet\">no printers</td></tr>\n";
  }
  page += "</tbody>\n</table>\n<p class=\"quiet\">Updated " + htmlEscape(formatClock(now)) +
          "; this page reloads itself.</p>\n</body>\n</html>\n";
  return page;
}
