// Fuzz target for the device identity file reader: whatever it accepts,
// written back as an identity file, reads back to the same record, and
// checking it never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "device/identity.h"
#include "device/info.h"
#include "fuzz_files.h"

using namespace talvoro;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeScratch("device.json", std::string_view(reinterpret_cast<const char*>(data), size));
  auto info = device::load(path);
  if (!info.ok()) return 0;
  auto normalized = device::Normalize(*info);
  if (normalized.ok()) {
    // Normalizing what is already normal changes nothing.
    auto twice = device::Normalize(*normalized);
    check(twice.ok() && *twice == *normalized);
  }

  std::string text = base::Encode(device::ToJson(*info), {.indent = 2, .escape_html = false});
  auto back = device::load(fuzz::writeScratch("device.json", text));
  check(back.ok() && *back == *info);
  return 0;
}
