// Fuzz target for the DNS proxy's UDP size rules: the OPT walk over a query
// and the truncation of an answer. No input may crash them; the limit stays
// within 512 and 65507; an answer that fits is sent as it is, and one that
// does not becomes a header (and question section) within the limit with TC
// set and no records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dnsproxy/message.h"

namespace {

using namespace talvoro::dnsproxy;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void fit(std::string_view answer, size_t limit) {
  std::string out = udpResponse(std::string(answer), limit);
  if (answer.size() <= limit || answer.size() < kHeaderSize) {
    check(out == answer);
    return;
  }
  check(out.size() >= kHeaderSize);
  check(out.size() == kHeaderSize || out.size() <= limit);
  check(out.size() <= answer.size());
  // The kept bytes are the answer's own, apart from the flags and counts.
  check(out.substr(0, 2) == answer.substr(0, 2));
  check(static_cast<uint8_t>(out[2]) == (static_cast<uint8_t>(answer[2]) | 0x02));
  check(out[3] == answer[3]);
  check(out.substr(kHeaderSize) == answer.substr(kHeaderSize, out.size() - kHeaderSize));
  check(std::all_of(out.begin() + 6, out.begin() + 12, [](char c) { return c == 0; }));
  if (out.size() > kHeaderSize) {
    check(out.substr(4, 2) == answer.substr(4, 2));
  }
  // Truncating again changes nothing more.
  check(udpResponse(out, std::max(limit, out.size())) == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  const size_t limit = udpPayloadSize(msg);
  check(limit >= kDefaultUDPPayload && limit <= kMaxUDPPayload);
  fit(msg, limit);
  // Small limits reach the truncation with short inputs too.
  if (size >= 2) fit(msg.substr(2), static_cast<size_t>(data[0]) + data[1] % 4 * 256);
  return 0;
}
