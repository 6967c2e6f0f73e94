// kestova, the user's command-line client: one command per run against the
// daemon's control socket or the account service. Exit statuses: 0 success,
// 1 operational failure, 2 usage error.
#include <string>
#include <vector>

#include "cmd/kestova/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  talvoro::kestova::Env env = talvoro::kestova::DefaultEnv();
  return talvoro::kestova::Main(env, args);
}
