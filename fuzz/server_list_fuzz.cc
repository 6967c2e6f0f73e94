// Fuzz target for the server-list reply parsers: no input may crash them,
// and an accepted reply holds one region per region field of the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/allot.h"
#include "auth/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvoro::auth;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)parseSectionRegion(input);
  (void)parseAllotedCluster(input);
  (void)parseAllotedAddress(input);
  auto reply = parseGetClusterRegionsResponse(input);
  if (!reply.ok()) return 0;
  auto fields = parseProtoFields(input);
  if (!fields.ok()) std::abort();  // the reply parsed, so its fields did
  size_t regions = 0;
  bool sawRet = false;
  for (const protoField& f : *fields) {
    regions += f.Number == 2 ? 1 : 0;
    sawRet = sawRet || f.Number == 1;
  }
  if (!sawRet || regions != reply->Regions.size()) std::abort();
  return 0;
}
