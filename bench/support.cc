/*
 * Lets a benchmark re-execute itself in a private network namespace, run set-up scripts, keep
 * scratch files and append result rows. Isolation takes two passes: the first stores its namespace
 * link in the environment and execs the wrapper, and the second finds that variable and compares
 * it with its own link before running the body.
 */
#include "bench/support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"

#ifndef TALVORO_PRIVILEGED_RUN
#error "TALVORO_PRIVILEGED_RUN must name tests/privileged-run"
#endif

namespace talvoro::bench {

bool Sh(const std::string& script) {
  auto captured = base::RunCapture(base::Background(), {"/bin/sh", "-c", script});
  if (!captured.ok() || !captured->state.Success()) {
    std::fprintf(stderr, "set-up failed: %s\n%s\n", script.c_str(),
                 captured.ok() ? captured->output.c_str() : captured.error().message().c_str());
    return false;
  }
  return true;
}

namespace {

// Set by the process that re-executes itself: the network namespace it
// left. The benchmark runs only where this names another namespace than its
// own.
constexpr const char* kLeftNamespace = "TALVORO_BENCH_LEFT_NETNS";

// The link text, such as net:[4026531840], identifies the namespace. An unreadable link gives an
// empty string, which callers must treat as unknown.
std::string CurrentNamespace() {
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  return ec ? "" : link.string();
}

}  // namespace

// The variable tells the passes apart, so it is tested first; a pass that finds it set never execs
// again, which rules out endless re-execution.
int RunIsolated(const char* name, char** argv, const std::function<int()>& run) {
  const char* left = std::getenv(kLeftNamespace);
  const std::string current = CurrentNamespace();
  if (left != nullptr) {
    // An empty value on either side proves nothing, so it is refused just as equal links are.
    if (*left != '\0' && !current.empty() && current != left) return run();
    std::fprintf(stderr, "%s: refusing to run outside a private network namespace\n", name);
    return 1;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "%s: needs root to create a private network namespace\n", name);
    return 1;
  }
  if (current.empty()) {
    std::fprintf(stderr, "%s: cannot read its network namespace\n", name);
    return 1;
  }
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot find its own program: %s\n", name, ec.message().c_str());
    return 1;
  }
  setenv(kLeftNamespace, current.c_str(), 1);
  std::vector<std::string> args = {TALVORO_PRIVILEGED_RUN, self};
  for (char** a = argv + 1; *a != nullptr; ++a) args.emplace_back(*a);
  // These pointers refer into the strings of args, so they are gathered only once args has stopped
  // growing.
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  execv(raw[0], raw.data());
  std::fprintf(stderr, "%s: exec %s: %s\n", name, TALVORO_PRIVILEGED_RUN, std::strerror(errno));
  return 1;
}

void Report(const std::string& bench, const Row& row) {
  const char* path = std::getenv(kReportVar);
  if (path == nullptr || *path == '\0') return;
  base::Json line = base::Json::object();
  line["bench"] = bench;
  line["measure"] = row.measure;
  line["figure"] = row.figure;
  line["baseline"] = row.baseline;
  // An absent ratio or met becomes null, so rows have the same keys whatever was measured.
  line["ratio"] = row.ratio ? base::Json(*row.ratio) : base::Json(nullptr);
  line["goal"] = row.goal;
  line["met"] = row.met ? base::Json(*row.met) : base::Json(nullptr);
  std::string text = base::Encode(line) + "\n";
  // One write of a whole line in append mode, so rows of benchmarks run one
  // after another never mix.
  auto file = base::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // A short write counts as a failure too, but costs only a message.
  if (!file.ok() || write(file->get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "%s: cannot write its report row to %s\n", bench.c_str(), path);
  }
}

ScratchDir::ScratchDir(const std::string& name) {
  std::string pattern = "/tmp/talvoro-" + name + "-XXXXXX";
  // mkdtemp fills in the X characters in place. On failure path_ stays empty, and the destructor
  // then removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace talvoro::bench
