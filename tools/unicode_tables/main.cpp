// Writes src/common/unicode_tables.cpp from the Unicode Character Database, or checks that the
// checked-in file is what it would write.
//   unicode_tables UCD_FOLDER OUTPUT_FILE           writes the tables
//   unicode_tables --check UCD_FOLDER TABLES_FILE   exit 0: the same, 1: different or unreadable,
//                                                    77: the folder holds another Unicode version
// UCD_FOLDER holds UnicodeData.txt, PropList.txt and CaseFolding.txt (Debian: unicode-data's
// /usr/share/unicode).
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode_tables.h"

namespace {

constexpr char32_t kCodePoints = 0x110000;
constexpr int kSkipStatus = 77;  // CTest's SKIP_RETURN_CODE for the check

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t end = line.find(';', start);
    std::string_view field = line.substr(start, end - start);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    fields.push_back(field);
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// The lines of a UCD file without comments, blank lines dropped.
std::vector<std::string_view> dataLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<char32_t> parseCodePoint(std::string_view hex) {
  unsigned value = 0;
  const auto [end, fault] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (fault != std::errc() || end != hex.data() + hex.size() || hex.empty() ||
      value >= kCodePoints) {
    return std::nullopt;
  }
  return static_cast<char32_t>(value);
}

// "0009..000D" or "0020".
std::optional<CodeRange> parseRange(std::string_view text) {
  const std::size_t dots = text.find("..");
  const auto first = parseCodePoint(text.substr(0, dots));
  const auto last = dots == std::string_view::npos ? first : parseCodePoint(text.substr(dots + 2));
  if (!first || !last || *last < *first) return std::nullopt;
  return CodeRange{*first, *last};
}

// "15.0.0" from a first line "# PropList-15.0.0.txt".
std::optional<std::string> fileVersion(std::string_view text, std::string_view name) {
  const std::string prefix = "# " + std::string(name) + "-";
  const std::size_t end = text.find(".txt");
  if (text.substr(0, prefix.size()) != prefix || end == std::string_view::npos ||
      end < prefix.size() || text.substr(0, end).find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text.substr(prefix.size(), end - prefix.size()));
}

struct Database {
  std::string Version;
  std::vector<CodeRange> WhiteSpace;
  std::map<char32_t, char32_t> Lowercase;
  std::map<char32_t, char32_t> CaseFold;
  std::vector<std::string> Category = std::vector<std::string>(kCodePoints, "Cn");
};

bool fail(const std::string& message) {
  std::fprintf(stderr, "unicode_tables: %s\n", message.c_str());
  return false;
}

bool readUnicodeData(std::string_view text, Database& db) {
  char32_t rangeStart = kCodePoints;  // none open
  for (const std::string_view line : dataLines(text)) {
    const std::vector<std::string_view> fields = splitFields(line);
    const auto code = fields.size() == 15 ? parseCodePoint(fields[0]) : std::nullopt;
    const std::string_view category = fields.size() == 15 ? fields[2] : "";
    if (!code || category.size() != 2)
      return fail("UnicodeData.txt: bad line: " + std::string(line));
    const std::string_view name = fields[1];
    // Large blocks (CJK ideographs, Hangul syllables, surrogates, private use) are a pair of
    // lines, "<..., First>" and "<..., Last>", for every code point between.
    if (name.ends_with(", First>")) {
      rangeStart = *code;
      continue;
    }
    const char32_t first = name.ends_with(", Last>") && rangeStart < *code ? rangeStart : *code;
    rangeStart = kCodePoints;
    for (char32_t c = first; c <= *code; ++c) db.Category[c] = std::string(category);
    if (!fields[13].empty()) {
      const auto lower = parseCodePoint(fields[13]);
      if (!lower) return fail("UnicodeData.txt: bad lower-case mapping: " + std::string(line));
      if (*lower != *code) db.Lowercase[*code] = *lower;
    }
  }
  return true;
}

bool readPropList(std::string_view text, Database& db) {
  for (const std::string_view line : dataLines(text)) {
    const std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() != 2) return fail("PropList.txt: bad line: " + std::string(line));
    if (fields[1] != "White_Space") continue;
    const auto range = parseRange(fields[0]);
    if (!range) return fail("PropList.txt: bad range: " + std::string(line));
    if (!db.WhiteSpace.empty() && db.WhiteSpace.back().Last + 1 == range->First) {
      db.WhiteSpace.back().Last = range->Last;
    } else {
      db.WhiteSpace.push_back(*range);
    }
  }
  return true;
}

bool readCaseFolding(std::string_view text, Database& db) {
  for (const std::string_view line : dataLines(text)) {
    const std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() < 3) return fail("CaseFolding.txt: bad line: " + std::string(line));
    // C and S make simple case folding; F is full folding (several characters) and T the
    // Turkic dotted and dotless I, which the default folding leaves out.
    if (fields[1] != "C" && fields[1] != "S") continue;
    const auto code = parseCodePoint(fields[0]);
    const auto folded = parseCodePoint(fields[2]);
    if (!code || !folded) return fail("CaseFolding.txt: bad line: " + std::string(line));
    db.CaseFold[*code] = *folded;
  }
  return true;
}

std::optional<Database> readDatabase(const std::string& folder) {
  Database db;
  const auto unicodeData = readFile(folder + "/UnicodeData.txt");
  const auto propList = readFile(folder + "/PropList.txt");
  const auto caseFolding = readFile(folder + "/CaseFolding.txt");
  if (!unicodeData || !propList || !caseFolding) {
    fail(folder + ": needs UnicodeData.txt, PropList.txt and CaseFolding.txt");
    return std::nullopt;
  }
  const auto version = fileVersion(*propList, "PropList");
  if (!version || version != fileVersion(*caseFolding, "CaseFolding")) {
    fail(folder + ": PropList.txt and CaseFolding.txt do not name one Unicode version");
    return std::nullopt;
  }
  db.Version = *version;
  if (!readUnicodeData(*unicodeData, db) || !readPropList(*propList, db) ||
      !readCaseFolding(*caseFolding, db)) {
    return std::nullopt;
  }
  return db;
}

std::string hex(char32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code));
  return text;
}

// Mappings as runs: consecutive code points, or every other one, that move by the same delta.
std::vector<CaseRange> caseRanges(const std::map<char32_t, char32_t>& mapping) {
  std::vector<CaseRange> ranges;
  for (const auto& [code, target] : mapping) {
    const auto delta = static_cast<std::int32_t>(target) - static_cast<std::int32_t>(code);
    if (!ranges.empty()) {
      CaseRange& last = ranges.back();
      const char32_t gap = code - last.Last;
      // A single mapping takes its stride from the next one; the map's order guarantees that
      // nothing between two members of a stride-2 run has a mapping of its own.
      const bool single = last.First == last.Last;
      if (last.Delta == delta && (gap == last.Stride || (single && gap == 2))) {
        last.Stride = static_cast<std::uint8_t>(gap);
        last.Last = code;
        continue;
      }
    }
    ranges.push_back({code, code, delta, 1});
  }
  return ranges;
}

void writeCaseRanges(std::string& out, const char* name, const std::vector<CaseRange>& ranges) {
  out += "constexpr CaseRange " + std::string(name) + "[] = {\n";
  for (const CaseRange& r : ranges) {
    out += "    {" + hex(r.First) + ", " + hex(r.Last) + ", " + std::to_string(r.Delta) + ", " +
           std::to_string(r.Stride) + "},\n";
  }
  out += "};\n\n";
}

std::string tablesFile(const Database& db) {
  std::string out;
  out += "// Generated by tools/unicode_tables from the Unicode Character Database, Unicode " +
         db.Version + "\n";
  out +=
      "// (UnicodeData.txt, PropList.txt, CaseFolding.txt): do not edit. To regenerate, build\n"
      "// natively and run, with Debian's unicode-data installed,\n"
      "//   BUILD/tools/unicode_tables/unicode_tables /usr/share/unicode "
      "src/common/unicode_tables.cpp\n"
      "// The test Unicode.TablesMatchTheirGenerator checks this file against that output.\n"
      "#include \"common/unicode_tables.h\"\n\n"
      "namespace {\n\n"
      "using enum GeneralCategory;\n\n";

  out += "constexpr CodeRange kWhiteSpace[] = {\n";
  for (const CodeRange& r : db.WhiteSpace)
    out += "    {" + hex(r.First) + ", " + hex(r.Last) + "},\n";
  out += "};\n\n";

  writeCaseRanges(out, "kLowercase", caseRanges(db.Lowercase));
  writeCaseRanges(out, "kCaseFold", caseRanges(db.CaseFold));

  out += "constexpr CategoryRun kCategories[] = {\n";
  int onLine = 0;
  for (char32_t c = 0; c < kCodePoints; ++c) {
    if (c > 0 && db.Category[c] == db.Category[c - 1]) continue;
    std::string run = "{";
    run.append(hex(c)).append(", ").append(db.Category[c]).append("},");
    if (onLine == 0) out += "   ";
    out += " " + run;
    if (++onLine == 6) {
      out += "\n";
      onLine = 0;
    }
  }
  if (onLine > 0) out += "\n";
  out += "};\n\n";

  out +=
      "}  // namespace\n\n"
      "const std::string_view kUnicodeVersion = \"" +
      db.Version +
      "\";\n"
      "const std::span<const CodeRange> kWhiteSpaceRanges(kWhiteSpace);\n"
      "const std::span<const CaseRange> kLowercaseRanges(kLowercase);\n"
      "const std::span<const CaseRange> kCaseFoldRanges(kCaseFold);\n"
      "const std::span<const CategoryRun> kCategoryRuns(kCategories);\n";
  return out;
}

// The version the checked-in tables name on their first line.
std::string tablesVersion(std::string_view text) {
  const std::string_view marker = ", Unicode ";
  const std::size_t line = text.find('\n');
  const std::size_t at = text.substr(0, line).find(marker);
  if (at == std::string_view::npos) return "";
  return std::string(text.substr(at + marker.size(), line - at - marker.size()));
}

int check(const std::string& folder, const std::string& path) {
  const auto current = readFile(path);
  if (!current) {
    fail(path + ": cannot read");
    return 1;
  }
  const std::string wanted = tablesVersion(*current);
  const auto propList = readFile(folder + "/PropList.txt");
  const auto found = propList ? fileVersion(*propList, "PropList") : std::nullopt;
  if (!found) {
    std::printf("skipped: %s has no readable PropList.txt (Debian's unicode-data package)\n",
                folder.c_str());
    return kSkipStatus;
  }
  if (*found != wanted) {
    std::printf("skipped: %s holds Unicode %s, the tables are Unicode %s\n", folder.c_str(),
                found->c_str(), wanted.c_str());
    return kSkipStatus;
  }
  const auto db = readDatabase(folder);
  if (!db) return 1;
  const std::string made = tablesFile(*db);
  if (made == *current) {
    std::printf("%s is what Unicode %s makes\n", path.c_str(), db->Version.c_str());
    return 0;
  }
  std::size_t line = 1;
  for (std::size_t i = 0; i < made.size() && i < current->size() && made[i] == (*current)[i]; ++i) {
    line += made[i] == '\n';
  }
  std::printf("%s differs from the generator's output from line %zu on: regenerate it\n",
              path.c_str(), line);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--check") return check(args[1], args[2]);
  if (args.size() != 2 || args[0].starts_with("-")) {
    std::fprintf(stderr,
                 "usage: unicode_tables UCD_FOLDER OUTPUT_FILE\n"
                 "       unicode_tables --check UCD_FOLDER TABLES_FILE\n");
    return 2;
  }
  const auto db = readDatabase(args[0]);
  if (!db) return 1;
  std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
  out << tablesFile(*db);
  out.close();
  if (!out) {
    fail(args[1] + ": cannot write");
    return 1;
  }
  return 0;
}
