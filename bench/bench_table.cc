// Prints the performance table from the rows the benchmarks wrote (one JSON
// object per line, bench/support.h), in the order they came: measure,
// figure, baseline, ratio, goal and whether it is met. A line
// {"bench": NAME, "failed": TEXT} stands for a benchmark that ended
// without its rows. Exits 1 when a benchmark failed or the file cannot be
// read, otherwise 0: a missed goal is a figure to read, not a failure.
//
//   bench_table REPORT-FILE
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"

namespace {

namespace base = talvoro::base;

std::string Text(const base::Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_table REPORT-FILE\n");
    return 2;
  }
  auto content = base::ReadFileAtMost(argv[1], 1 << 20);
  if (!content.ok()) {
    std::fprintf(stderr, "bench_table: %s\n", content.error().message().c_str());
    return 1;
  }
  const std::vector<std::string> head = {"measure", "figure", "baseline", "ratio", "goal", "met"};
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> failed;
  std::istringstream in(*content);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto json = base::DecodeOne(line);
    if (!json.ok() || !json->is_object()) {
      failed.push_back("unreadable row: " + line.substr(0, 80));
      continue;
    }
    const base::Json& row = *json;
    if (row.contains("failed")) {
      failed.push_back(Text(row, "bench") + ": " + Text(row, "failed"));
      continue;
    }
    std::string ratio = "-";
    if (auto it = row.find("ratio"); it != row.end() && it->is_number())
      ratio = fmt::format("{:.2f}", it->get<double>());
    std::string met = "-";
    if (auto it = row.find("met"); it != row.end() && it->is_boolean()) met = it->get<bool>() ? "yes" : "NO";
    std::string goal = Text(row, "goal");
    rows.push_back({Text(row, "measure"), Text(row, "figure"), Text(row, "baseline"), ratio,
                    goal.empty() ? "none set" : goal, met});
  }
  std::vector<size_t> width(head.size());
  for (size_t c = 0; c < head.size(); ++c) {
    width[c] = head[c].size();
    for (const auto& r : rows) width[c] = std::max(width[c], r[c].size());
  }
  auto print = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < cells.size(); ++c) {
      // The ratio is a number: right-aligned.
      out += c == 3 ? fmt::format("{:>{}}", cells[c], width[c]) : fmt::format("{:<{}}", cells[c], width[c]);
      if (c + 1 < cells.size()) out += "  ";
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::printf("%s\n", out.c_str());
  };
  std::printf("\n== performance report\n");
  print(head);
  std::vector<std::string> rule;
  for (size_t w : width) rule.push_back(std::string(w, '-'));
  print(rule);
  for (const auto& r : rows) print(r);
  for (const auto& f : failed) std::printf("FAILED %s\n", f.c_str());
  return failed.empty() ? 0 : 1;
}
