// Fuzz target for the SOCKS5 replies the DNS proxy reads: the method choice
// and the CONNECT reply with its bound address. No input may crash them or
// make them read more than the reply holds; a reply that is accepted was
// read to exactly its end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dnsproxy/socks.h"

namespace {

using namespace talvoro;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto method = dnsproxy::checkSocksMethodReply(input.substr(0, 2));
  check(method.ok() == (input.size() >= 2 && input[0] == 5 && input[1] == 0));

  std::string_view reply = input.size() >= 2 ? input.substr(2) : std::string_view();
  size_t at = 0;
  auto read = [&](size_t n) -> base::Result<std::string> {
    if (reply.size() - at < n) return base::Error("unexpected end of stream", base::Code::kClosed);
    std::string out(reply.substr(at, n));
    at += n;
    return out;
  };
  auto connect = dnsproxy::readSocksConnectReply(read);
  check(at <= reply.size());
  if (connect.ok()) {
    check(reply.size() >= 4 && reply[0] == 5 && reply[1] == 0);
    size_t want = 0;
    switch (static_cast<uint8_t>(reply[3])) {
      case 1:
        want = 4 + 4 + 2;
        break;
      case 3:
        want = 4 + 1 + static_cast<uint8_t>(reply[4]) + 2u;
        break;
      case 4:
        want = 4 + 16 + 2;
        break;
      default:
        check(false);
    }
    check(at == want);
  }
  return 0;
}
