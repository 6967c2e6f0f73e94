// Fuzz target for the runtime dependency manifest reader, the entry checks
// and path joining run on whatever it accepts, and the base64 reader of the
// signature and key texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "supplychain/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvoro;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)supplychain::decodeBase64(text, "signature");

  auto manifest = supplychain::ParseManifest(text, "fuzz.json");
  if (!manifest.ok()) return 0;
  // What was accepted is written back and reads the same.
  auto again = supplychain::ParseManifest(base::Encode(supplychain::ToJson(*manifest)), "again");
  if (!again.ok() || !(*again == *manifest)) std::abort();

  if (!supplychain::validateManifest(*manifest).ok()) return 0;
  for (const supplychain::File& f : manifest->Files) {
    auto joined = supplychain::safeJoin("/rt", f.Path);
    if (!joined.ok()) continue;
    // A joined path lies strictly inside the root and climbs nowhere.
    const std::string& p = *joined;
    if (!p.starts_with("/rt/") || p.size() <= 4) std::abort();
    if (p.find("/../") != std::string::npos || p.ends_with("/..") || p.find("//") != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
