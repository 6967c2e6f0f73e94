// Fuzz target for the access adapter's replies: the bootstrap/refresh
// envelope reply (or a bare envelope) and the logout reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "access/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvoro;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = access::parseEnvelopeResponse(text);
  // Whatever is accepted carries an envelope.
  if (result.ok() && !result->Envelope) std::abort();
  (void)access::parseLogoutResponse(text);
  return 0;
}
