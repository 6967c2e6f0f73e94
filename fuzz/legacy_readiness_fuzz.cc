// The readiness line of the legacy runtime program: only "READY\n" is
// success, and no message ever holds the token.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "legacy/readiness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kToken = "tok-5ecr3t-0123456789";
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto result = talvoro::legacy::CheckReadinessLine(line, kToken);
  if (result.ok() != (line == "READY\n")) __builtin_trap();
  if (!result.ok() && result.error().message().find(kToken) != std::string_view::npos) __builtin_trap();
  return 0;
}
