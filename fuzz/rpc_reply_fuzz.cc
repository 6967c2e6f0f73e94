// Fuzz target for the account RPC replies: the proxy's JSON reply body
// with its base64 protobuf envelope, and the login reply carried inside.
// The same bytes also go straight to the protobuf readers. An accepted
// proxy reply always has a payload, and a login reply's user is the one its
// last user field holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/login.h"
#include "auth/proto.h"
#include "auth/rpc.h"
#include "fuzz_files.h"

using namespace talvoro;
using fuzz::check;

namespace {

void checkLogin(std::string_view payload) {
  auto login = auth::parseLoginByAccountResponse(payload);
  if (!login.ok()) return;
  (void)auth::loginRetDescription(login->Ret);
  auto fields = auth::parseProtoFields(payload);
  check(fields.ok());
  auth::UserStatus last;
  for (const auth::protoField& f : *fields) {
    if (f.Number != 2) continue;
    auto user = auth::parseUserStatus(f.Value);
    check(user.ok());
    last = *user;
  }
  check(last == login->User);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto payload = auth::parseRPCProxyReply(input);
  if (payload.ok()) {
    check(!payload->empty());
    checkLogin(*payload);
  }
  (void)auth::rpcProxyCode(input);
  auto proxied = auth::parseHTTPProxyResponse(input);
  if (proxied.ok()) checkLogin(proxied->Payload);
  checkLogin(input);
  return 0;
}
