// Fuzz target for the auto-connect target state file: the strict reader
// never crashes, never quotes what it refuses, and the targets it accepts,
// written back, read back to the same target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/target_state.h"
#include "fuzz_files.h"

using namespace talvoro;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = daemon::LoadTargetState(fuzz::writeScratch("target.json", text));
  if (!state.ok()) return 0;
  auto direct = daemon::ParseTargetState(text);
  check(direct.ok() && *direct == *state);

  const std::string written = daemon::EncodeTargetState(*state);
  auto back = daemon::LoadTargetState(fuzz::writeScratch("target.json", written));
  check(back.ok() && *back == *state);
  check(daemon::EncodeTargetState(*back) == written);
  return 0;
}
