// Fuzz target for the daemon's JSON configuration file: the strict reader
// never crashes, and the options it accepts, written back as a
// configuration file, read back to the same options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "daemon/options.h"
#include "fuzz_files.h"

using namespace talvoro;
using fuzz::check;

namespace {

// Writes every listed key even when its value is empty or a default, so the second load has to
// accept those values spelled out as well as the ones the input set. The keys must be the names
// loadConfig reads: an option missing here would come back as its default, and the comparison
// below would fail for an input that set it to something else.
base::Json configJson(const daemon::Options& o) {
  base::Json j = base::Json::object();
  j["socket_path"] = o.SocketPath;
  j["socket_group"] = o.SocketGroup;
  j["access_url"] = o.AccessURL;
  j["access_protocol"] = o.AccessProtocol;
  j["xray_binary"] = o.XrayBinary;
  j["tun2socks_binary"] = o.Tun2SocksBinary;
  j["legacy_binary"] = o.LegacyBinary;
  j["tun2socks_mode"] = o.Tun2SocksMode;
  j["state_dir"] = o.StateDir;
  j["tun_name"] = o.TunName;
  j["tun_mode"] = o.TunMode;
  j["tun_address"] = o.TunAddress;
  j["tun_mtu"] = o.TunMTU;
  j["dns_mode"] = o.DNSMode;
  j["dns_servers"] = o.DNSServers;
  j["netops_mode"] = o.NetopsMode;
  j["kill_switch_mode"] = o.KillSwitchMode;
  j["lan_access"] = o.LANAccess;
  j["split_tunnel"] = o.SplitTunnel;
  j["split_tunnel_cgroup"] = o.SplitTunnelCgroup;
  j["gateway_mode"] = o.GatewayMode;
  j["gateway_lan_interface"] = o.GatewayLANInterface;
  j["gateway_lan_cidr"] = o.GatewayLANCIDR;
  j["gateway_dns_listen"] = o.GatewayDNSListen;
  j["gateway_boot_fail_closed"] = o.GatewayBootFailClosed;
  j["runtime_deps_manifest"] = o.RuntimeDepsManifest;
  j["runtime_deps_signature"] = o.RuntimeDepsSignature;
  j["runtime_deps_public_key"] = o.RuntimeDepsPublicKey;
  j["runtime_deps_public_key_file"] = o.RuntimeDepsPublicKeyFile;
  j["runtime_deps_root"] = o.RuntimeDepsRoot;
  j["runtime_deps_target"] = o.RuntimeDepsTarget;
  j["runtime_deps_target_file"] = o.RuntimeDepsTargetFile;
  j["allow_manual_envelope_connect"] = o.AllowManualEnvelopeConnect;
  j["host_command_timeout"] = o.HostCommandTimeout;
  j["transport_guard"] = o.TransportGuard;
  j["auto_connect"] = o.AutoConnect;
  j["lockdown"] = o.Lockdown;
  j["dead_server_check"] = o.DeadServerCheck;
  j["ipv6"] = o.IPv6;
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view carries its length, so NUL bytes in the input reach the file unchanged.
  std::string path = fuzz::writeScratch("talvorod.json", std::string_view(reinterpret_cast<const char*>(data), size));
  auto opts = daemon::loadConfig(path);
  // A refused input is a normal outcome; only accepted options have a round trip to check.
  if (!opts.ok()) return 0;
  (void)daemon::normalizeOptions(*opts);

  // Reuses the same file name, replacing the fuzz input; by now the options to compare against are
  // held in opts.
  auto back = daemon::loadConfig(fuzz::writeScratch("talvorod.json", base::Encode(configJson(*opts)) + "\n"));
  // ok() comes first because a failed load has no options to compare; either failure aborts the
  // run.
  check(back.ok() && *back == *opts);
  return 0;
}
