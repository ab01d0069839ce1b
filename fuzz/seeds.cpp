// Writes the seeds that come from elsewhere than fuzz/corpus: the bodies of the captured printer
// answers, and lines around the line reader's 64 KiB limit, too big to keep in the tree.
// Usage: fuzz_seeds FIXTURES_DIR OUT_DIR; writes OUT_DIR/<target>/<name>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Capture {
  int Status = 0;
  std::string Body{};
};

bool writeSeed(const fs::path& dir, const std::string& name, const std::string& bytes) {
  std::error_code failure;
  fs::create_directories(dir, failure);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", (dir / name).c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds FIXTURES_DIR OUT_DIR\n");
    return 2;
  }
  const fs::path answers = fs::path(argv[1]) / "printer-answers";
  const fs::path out = argv[2];

  std::map<std::string, Capture> captures;  // by file stem, in name order
  std::error_code failure;
  for (const fs::directory_entry& entry : fs::directory_iterator(answers, failure)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const nlohmann::json capture = nlohmann::json::parse(text, nullptr, false);
    if (!capture.is_object() || !capture.contains("body") || !capture["body"].is_string() ||
        !capture.contains("status") || !capture["status"].is_number_integer()) {
      std::fprintf(stderr, "fuzz_seeds: %s is not a captured exchange\n", entry.path().c_str());
      return 1;
    }
    captures[entry.path().stem().string()] =
        Capture{capture["status"].get<int>(), capture["body"].get<std::string>()};
  }
  if (failure || captures.empty()) {
    std::fprintf(stderr, "fuzz_seeds: no captured answers in %s\n", answers.c_str());
    return 1;
  }

  bool ok = true;
  for (const auto& [stem, capture] : captures) {
    if (stem.rfind("mr-", 0) == 0) ok &= writeSeed(out / "moonraker", stem, capture.Body);
  }
  // The OctoPrint target's form: a status byte (even: 200, odd: 409), the printer body, a NUL
  // and the job body; every printer answer with every job answer.
  for (const auto& [printerStem, printerCapture] : captures) {
    if (printerStem.rfind("op-printer-", 0) != 0) continue;
    for (const auto& [jobStem, jobCapture] : captures) {
      if (jobStem.rfind("op-job-", 0) != 0) continue;
      const std::string input = (printerCapture.Status == 200 ? "0" : "1") + printerCapture.Body +
                                std::string(1, '\0') + jobCapture.Body;
      ok &= writeSeed(out / "octoprint", printerStem + "+" + jobStem, input);
    }
  }
  // Lines just within and just over the limit, with either line end.
  const std::string longest(65535, 'a');
  ok &= writeSeed(out / "read_line", "longest-lf", longest + "\n");
  ok &= writeSeed(out / "read_line", "longest-crlf", longest.substr(1) + "\r\n");
  ok &= writeSeed(out / "read_line", "over-lf", longest + "a\n");
  ok &= writeSeed(out / "read_line", "over-crlf", longest + "\r\n");
  ok &= writeSeed(out / "read_line", "over-no-line-end", longest + "aa");
  return ok ? 0 : 1;
}
