// The devsite's page: what it lists, and that nothing from outside reaches it unescaped.
#include "devsite/page.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed time makes the ages on the page exact: a report stamped kNow - 7 s must read "7 s ago"
// on every run.
const system_clock::time_point kNow{seconds(1800000000)};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Builds a paired site with three printers in different situations: p1 has a full status, p2 has
// an error, and p3 has no entry in Latest at all. Latest is keyed by printer id. Tests for the
// unpaired page start from this one and reset Device.
SiteState siteWithReports() {
  SiteState site;
  site.BaseURL = "http://127.0.0.1:8780";
  site.AccountName = "Demo Print Shop";
  site.Device = PairedDevice{"dev_1", "secret", "shop-pc", "http://127.0.0.1:8780"};
  site.Printers = {{"p1", "Bench 1", "klipper", "127.0.0.1", 7125, ""},
                   {"p2", "Bench 2", "octoprint", "127.0.0.1", 5000, "KEY"},
                   {"p3", "Bench 3", "klipper", "printer.local", 0, ""}};
  // BedTarget is 0 on purpose: the page must print it as "60 / 0" and not treat it as missing.
  ReportedStatus printing{.ID = "p1",
                          .Online = true,
                          .State = "printing",
                          .FileName = "cube.gcode",
                          .Progress = 42,
                          .NozzleTemp = 210.5,
                          .NozzleTarget = 210,
                          .BedTemp = 60,
                          .BedTarget = 0,
                          .Message = "layer 3",
                          .Source = "klipper"};
  site.Latest["p1"] = PrinterReport{.Time = kNow - seconds(7), .Status = printing};
  site.Latest["p2"] = PrinterReport{.Time = kNow, .Error = "OctoPrint rejected the API key"};
  return site;
}

}  // namespace

TEST(HtmlEscape, EscapesMarkupCharactersAndInvalidBytes) {
  struct Case {
    const char* Name;
    std::string Text;
    std::string Want;
  };
  // Escaping happens once and doesn't guess whether the text was escaped before, so "&lt;" becomes
  // "&amp;lt;" and the reader sees just what was sent. The byte 0xFF can't occur in valid UTF-8;
  // it turns into U+FFFD, and the character after it is still escaped.
  const Case cases[] = {
      {"plain", "Bench 2", "Bench 2"},
      {"markup", "<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"ampersand and quote", "a & \"b\"", "a &amp; &quot;b&quot;"},
      {"already escaped stays visible", "&lt;", "&amp;lt;"},
      {"non-ASCII kept", "D\u00fcse \u2014 210 \u00b0C", "D\u00fcse \u2014 210 \u00b0C"},
      {"invalid byte", "a\xff<", "a\uFFFD&lt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(htmlEscape(c.Text), c.Want);
  }
}

TEST(RenderPage, ListsEachPrintersLatestReportAndRefreshesItself) {
  const std::string page = renderPage(siteWithReports(), kNow, seconds(2));
  EXPECT_TRUE(contains(page, "<meta http-equiv=\"refresh\" content=\"2\">"));
  EXPECT_TRUE(contains(page, "Paired with <b>shop-pc</b>"));
  EXPECT_TRUE(contains(page, "action=\"/disconnect\""));
  // One string for the whole row pins the order of the cells as well as their content. The clock
  // text comes from formatClock, so the test checks where the time stands but not how it is
  // formatted.
  const std::string row1 =
      "<tr><td>Bench 1</td><td>klipper</td><td>127.0.0.1:7125</td>"
      "<td class=\"good\">printing</td><td>yes</td><td>42%</td>"
      "<td>210.5 / 210</td><td>60 / 0</td><td>cube.gcode</td>"
      "<td>layer 3</td><td>" +
      formatClock(kNow - seconds(7)) + " (7 s ago)</td></tr>";
  EXPECT_TRUE(contains(page, row1)) << page;
  // The rows must fill the same 11 columns. A full row has 11 cells; an error row has 3 cells for
  // the printer, 1 for the state, 6 joined and 1 for the time; a row without a report has 3 and 8
  // joined.
  EXPECT_TRUE(contains(page,
                       "<td class=\"bad\">error</td><td colspan=\"6\" class=\"bad\">"
                       "OctoPrint rejected the API key</td><td>" +
                           formatClock(kNow) + " (just now)</td>"));
  // Port 0 leaves only the host in the address cell, without a colon.
  EXPECT_TRUE(contains(page,
                       "<td>printer.local</td><td colspan=\"8\" class=\"quiet\">"
                       "no report yet</td>"));
}

TEST(RenderPage, ShowsTheCodeAndPairCommandWhenNotPaired) {
  SiteState site = siteWithReports();
  // Whether Device is set decides which of the two pages is shown; the reports stay in place and
  // make no difference to that.
  site.Device.reset();
  site.PairingCode = "WXYZ-2345";
  const std::string page = renderPage(site, kNow, seconds(2));
  EXPECT_TRUE(contains(page, "<code class=\"code\">WXYZ-2345</code>"));
  EXPECT_TRUE(contains(page, "quorvel-bridge pair -url http://127.0.0.1:8780 -code WXYZ-2345"));
  EXPECT_FALSE(contains(page, "Paired with"));
}

TEST(RenderPage, EscapesEveryTextFromOutside) {
  // The text holds a tag, both kinds of quote and an ampersand, so it would break out of element
  // text as well as out of an attribute.
  const std::string evil = "<img src=x onerror='alert(1)'>&\"";
  // The expected form relies on htmlEscape, whose own results are checked against literal text
  // above.
  const std::string escaped = htmlEscape(evil);
  SiteState site;
  site.BaseURL = "http://127.0.0.1:8780";
  site.AccountName = evil;
  site.Device = PairedDevice{evil, "secret", evil, evil};
  // The second printer has an ordinary name and kind and only its host is hostile, so the address
  // is tried both without a port and with one.
  site.Printers = {{"p1", evil, evil, evil, 0, ""}, {"p2", "Bench 2", "klipper", evil, 1, ""}};
  site.Latest["p1"] = PrinterReport{
      .Time = kNow, .Status = ReportedStatus{.State = evil, .FileName = evil, .Message = evil}};
  // A row shows either a status or an error, so the error text needs a printer of its own.
  site.Latest["p2"] = PrinterReport{.Time = kNow, .Error = evil};
  const std::string page = renderPage(site, kNow, seconds(2));
  EXPECT_FALSE(contains(page, "<img"));
  EXPECT_FALSE(contains(page, "'alert"));
  // Account, device name, id and origin, printer name, kind and two hosts, state, file, message
  // and error text.
  std::size_t count = 0;
  // The sum is 1 for the account, 3 for the device, 4 for the printers, 3 for the status and 1 for
  // the error, which makes 12. An exact count also notices a field that is no longer shown, which
  // the two searches for raw markup would let pass.
  for (std::size_t at = page.find(escaped); at != std::string::npos;
       at = page.find(escaped, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 12u) << page;

  site.Device.reset();
  // A bare <b> can serve as the hostile code only on this page, since the paired page uses that
  // tag itself around the device name.
  site.PairingCode = "<b>";
  const std::string unpaired = renderPage(site, kNow, seconds(2));
  EXPECT_FALSE(contains(unpaired, "<b>"));
  EXPECT_TRUE(contains(unpaired, "&lt;b&gt;"));
}
