// Test support for the account client: the RPC proxy's side of the
// exchange for test servers that answer the client's form posts, a test
// device and session, and a trust store of test CAs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "auth/proto.h"
#include "auth/settings.h"
#include "auth/store.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/net.h"
#include "device/info.h"
#include "tests/auth/https_server.h"
#include "tests/auth/tls_certs.h"
#include "tests/testing.h"

namespace talvoro::auth::testing {

inline constexpr const char* kDevUUID = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kInstallDevKey = "fedcba9876543210fedcba9876543210";
inline constexpr const char* kSessionToken = "tok-7Hq2-secret-Zx9";

// Bytes from their values: Bytes({0x0a, 0x01, 'a'}).
inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A valid device record with every member the wire form carries.
inline device::Info TestDevice() {
  device::Info d;
  d.DevUUID = kDevUUID;
  d.ClientVersion = "0.1.3";
  d.OSVersion = "linux";
  d.DevType = 23;
  d.NetType = 6;
  d.Language = "en_US";
  d.MachineMode = "amd64";
  d.InstallDevKey = kInstallDevKey;
  d.Manufactory = "linux";
  d.Timezone = 24;
  return d;
}

// A signed-in session: uid 42 and kSessionToken.
inline Session TestSession() {
  Session s;
  s.UserID = 42;
  s.Token = kSessionToken;
  return s;
}

// What the proxy read from one posted envelope.
struct ProxyCall {
  std::string error;  // empty when the request decoded
  std::string appName;
  int64_t uid = 0;
  std::string token;
  std::string method;
  std::string body;
  std::string device;  // the DeviceInfo message
  bool hasBody = false;
};

inline ProxyCall DecodeProxyRequest(const talvoro::testing::ReceivedRequest& r) {
  ProxyCall call;
  auto form = base::ParseQuery(r.body);
  if (!form.ok() || form->entries().size() != 1) {
    call.error = "form is not the single rpcbody field";
    return call;
  }
  auto envelope = base::Base64Decode(form->Get("rpcbody"));
  if (!envelope.ok()) {
    call.error = "rpcbody is not padded base64";
    return call;
  }
  auto fields = parseProtoFields(*envelope);
  if (!fields.ok()) {
    call.error = fields.error().message();
    return call;
  }
  for (const protoField& f : *fields) {
    switch (f.Number) {
      case 1:
        call.appName = f.Value;
        break;
      case 2:
        call.uid = static_cast<int64_t>(f.Varint);
        break;
      case 3:
        call.token = f.Value;
        break;
      case 4:
        call.method = f.Value;
        break;
      case 5:
        call.body = f.Value;
        call.hasBody = true;
        break;
      case 6:
        call.device = f.Value;
        break;
      default:
        call.error = "unexpected envelope field";
        break;
    }
  }
  return call;
}

// The proxy's JSON reply carrying the HTTPProxyResponse {ret, payload}.
inline std::string ProxyReplyBody(std::string_view payload, int32_t ret = 0) {
  std::string proxied;
  if (ret != 0) appendVarintField(proxied, 1, static_cast<uint64_t>(static_cast<int64_t>(ret)));
  if (!payload.empty()) appendBytesField(proxied, 2, payload);
  return R"({"code":0,"result":")" + base::Base64Encode(proxied) + R"("})";
}

inline talvoro::testing::Reply ProxyReply(std::string_view payload, int32_t ret = 0) {
  talvoro::testing::Reply reply;
  reply.body = ProxyReplyBody(payload, ret);
  return reply;
}

// The build's settings with other endpoints and pin.
inline Settings SettingsWith(std::vector<std::string> endpoints, std::string pin) {
  Settings s = BuildSettings();
  s.endpoints = std::move(endpoints);
  s.pinnedCertSHA256 = std::move(pin);
  return s;
}

}  // namespace talvoro::auth::testing

namespace talvoro::auth::testing {

// A test root CA trusted through SSL_CERT_FILE, and another one that is
// not: the leaf certificates of the TLS tests come from either.
struct TestTrust {
  talvoro::testing::TempDir dir;
  talvoro::testing::TestCert root = talvoro::testing::MakeSelfSigned(talvoro::testing::CASpec("rpc test root"));
  talvoro::testing::TestCert stranger = talvoro::testing::MakeSelfSigned(talvoro::testing::CASpec("rpc stranger root"));
  std::string rootFile = dir.Sub("root.pem");
  std::string emptyDir = dir.Sub("certs");

  TestTrust() {
    talvoro::testing::WriteFile(rootFile, root.cert_pem);
    std::filesystem::create_directory(emptyDir);
  }
};

}  // namespace talvoro::auth::testing
