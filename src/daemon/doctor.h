// The doctor report's pieces that stand on the options alone, and its
// printout for the daemon's -doctor switch.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text_out.h"
#include "daemon/options.h"
#include "ipc/protocol.h"

namespace talvoro::daemon {

// The largest key or target file read for the runtime dependency check.
inline constexpr size_t kMaxRuntimeDepsValueFileBytes = 4096;

// The production availability checks.
bool defaultCommandAvailable(const std::string& name);
bool defaultPathExists(const std::string& path);
bool defaultInterfaceAvailable(const std::string& name);

// The "access-provider" check: whether the configured way of obtaining
// envelopes can work.
ipc::Check accessProviderDoctorCheck(const Options& opts, bool providerInstalled);

// The "dead-server-check" check, with -dead-server-check: the Xray path,
// netops (the plan names the tunnel's DNS server) and an IPv4 server in
// -dns.
ipc::Check deadServerDoctorCheck(const Options& opts, bool legacyMode, bool netopsOn);

// The "ipv6" check, with -ipv6 tunnel: the kernel has IPv6 and it is not
// disabled (`disabled`: net.ipv6.conf.all.disable_ipv6, an error when it
// cannot be read), and with the iptables back-end (`needIp6tables`)
// ip6tables is there to carry the IPv6 rules. Required with -netops apply.
ipc::Check ipv6TunnelDoctorCheck(bool apply, bool needIp6tables, bool ip6tablesFound,
                                 const base::Result<int>& disabled);

// Whether any of the runtime dependency options is set.
bool runtimeDepsConfigured(const Options& opts);
// A value given directly or through a file: the value trimmed when set,
// otherwise the trimmed content of the file when one is named.
base::Result<std::string> runtimeDepsValue(std::string_view value, std::string_view file);
// The "runtime-deps-signature" check.
ipc::Check verifyRuntimeDeps(const Options& opts);
// Loads the manifest and its detached signature, verifies the signature
// with the public key and every file for the target under the root;
// returns the number of verified files.
base::Result<int> verifySignedRuntimeDeps(const std::string& manifest, const std::string& signature,
                                          const std::string& publicKey, const std::string& root,
                                          const std::string& target);

// The access URL check of the HTTP access provider.
base::Result<void> validateAccessEndpoint(std::string_view url);

// The -doctor printout: the report's lines on `out`, the error on `err`.
void printDoctor(const ipc::Response& resp, const base::TextOut& out, const base::TextOut& err);
inline void printDoctor(const ipc::Response& resp, std::ostream& out, std::ostream& err) {
  printDoctor(resp, base::StreamOut(out), base::StreamOut(err));
}

}  // namespace talvoro::daemon
