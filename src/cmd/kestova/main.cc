// kestova, the user's command-line client: one command per run against the
// daemon's control socket or the account service. Exit statuses: 0 success,
// 1 operational failure, 2 usage error.
//
// Built with KESTOVA_FULL_PROGRAM (a path relative to this program's
// directory), this is the program linked without shared libraries: it
// starts at a fraction of the cost of a program the dynamic loader has to
// set up, and hands every command that loads libcurl or OpenSSL to the full
// program at that path.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kestova/cli.h"

#ifdef KESTOVA_FULL_PROGRAM
namespace {

// The full program's path: KESTOVA_FULL_PROGRAM taken from the directory of
// this program's file, each leading "../" as that directory's parent.
// (Plain text, not std::filesystem, whose paths bring the C++ locales into
// a program that has no other use for them.)
talvoro::base::Result<std::string> fullProgram() {
  std::string self(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0 || static_cast<size_t>(n) >= self.size()) {
    return talvoro::base::Error::PathErrno(n < 0 ? errno : ENAMETOOLONG, "readlink", "/proc/self/exe");
  }
  self.resize(static_cast<size_t>(n));
  std::string dir = self.substr(0, self.rfind('/'));
  std::string_view rest = KESTOVA_FULL_PROGRAM;
  while (rest.starts_with("../") && !dir.empty()) {
    dir.erase(dir.rfind('/'));
    rest.remove_prefix(3);
  }
  return dir + "/" + std::string(rest);
}

talvoro::base::Error handOff(std::span<const std::string> args) {
  auto program = fullProgram();
  if (!program.ok()) return program.error();
  std::vector<char*> argv{program->data()};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program->c_str(), argv.data());
  return talvoro::base::Error::PathErrno(errno, "exec", *program);
}

}  // namespace
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  talvoro::kestova::Env env = talvoro::kestova::DefaultEnv();
#ifdef KESTOVA_FULL_PROGRAM
  env.handOff = handOff;
#endif
  return talvoro::kestova::Main(env, args);
}
