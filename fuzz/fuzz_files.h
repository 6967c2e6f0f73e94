// What the fuzz targets of file readers share: a private scratch directory
// made once per process, into which each input is written as the file the
// reader expects (mode 0600, as the readers require of their files).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace talvoro::fuzz {

// Ends the run so that libFuzzer keeps the input as a crasher.
inline void check(bool ok) {
  if (!ok) std::abort();
}

// The scratch directory, under TMPDIR or /tmp, and the names written into
// it; both go when the process ends.
struct Scratch {
  std::string dir;
  std::set<std::string> names;

  Scratch() {
    const char* base = std::getenv("TMPDIR");
    dir = std::string(base && *base ? base : "/tmp") + "/talvoro-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
  }
  ~Scratch() {
    for (const std::string& name : names) ::unlink((dir + "/" + name).c_str());
    ::rmdir(dir.c_str());
  }
};

inline Scratch& scratch() {
  static Scratch s;
  return s;
}

// Writes `content` to `name` in the scratch directory, replacing what was
// there, and returns its path.
inline std::string writeScratch(std::string_view name, std::string_view content) {
  scratch().names.emplace(name);
  std::string path = scratch().dir + "/" + std::string(name);
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace talvoro::fuzz
