// Fuzz target for the netops state file reader: whatever loads is a valid
// state, and writing it back and reading that again gives the same state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_files.h"
#include "netops/store.h"

using namespace talvoro;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeScratch("state.json", std::string_view(reinterpret_cast<const char*>(data), size));
  auto state = netops::loadState(path);
  if (!state.ok()) return 0;
  check(netops::validateState(*state).ok());

  std::string again = fuzz::writeScratch("state.json", netops::encodeState(*state));
  auto back = netops::loadState(again);
  check(back.ok() && *back == *state);
  return 0;
}
