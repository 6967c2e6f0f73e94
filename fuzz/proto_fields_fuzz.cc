// Fuzz target for the protobuf field reader of the account RPC messages:
// no input may crash it, and whatever it reads must read back the same
// from its own written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/proto.h"

namespace {

using namespace talvoro::auth;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string write(const std::vector<protoField>& fields) {
  std::string out;
  for (const protoField& f : fields) {
    if (f.Wire == kWireVarint) {
      appendVarintField(out, f.Number, f.Varint);
    } else if (f.Wire == kWireBytes) {
      appendBytesField(out, f.Number, f.Value);
    } else {
      appendVarint(out, f.Number << 3 | static_cast<uint64_t>(f.Wire));
      out += f.Value;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto fields = parseProtoFields(input);
  if (!fields.ok()) return 0;
  size_t content = 0;
  for (const protoField& f : *fields) {
    check(f.Wire == kWireVarint || f.Wire == kWireFixed64 || f.Wire == kWireBytes || f.Wire == kWireFixed32);
    check(f.Wire != kWireFixed64 || f.Value.size() == 8);
    check(f.Wire != kWireFixed32 || f.Value.size() == 4);
    check(f.Wire == kWireVarint || f.Varint == 0);
    content += f.Value.size();
  }
  check(content <= size);
  auto again = parseProtoFields(write(*fields));
  check(again.ok() && *again == *fields);
  return 0;
}
