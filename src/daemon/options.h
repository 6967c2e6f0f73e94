// The daemon's options: the record filled from command-line flags and the
// optional JSON configuration file (flags win), its defaults and its
// validation. The record is also the configuration file's format.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text_out.h"
#include "netops/mode.h"
#include "netops/split.h"

namespace talvoro::daemon {

inline constexpr std::string_view kDefaultSocketPath = "/run/talvoro/talvorod.sock";
inline constexpr std::string_view kDefaultAccessProtocol = "socks";
inline constexpr std::string_view kDefaultLegacyBinary = "/usr/lib/kestova/runtime/talvoro-legacy";
inline constexpr std::string_view kDefaultTun2SocksMode = "disabled";
inline constexpr std::string_view kDefaultStateDir = "/var/lib/talvoro";
inline constexpr std::string_view kDefaultTunName = "talvoro0";
inline constexpr std::string_view kDefaultTunMode = "disabled";
inline constexpr std::string_view kDefaultTunAddress = "10.128.225.1/32";
inline constexpr int kDefaultTunMTU = 1350;
inline constexpr std::string_view kDefaultDNSMode = "resolvconf";
inline constexpr std::string_view kDefaultDNSServers = "1.1.1.1,8.8.8.8";
inline constexpr std::string_view kDefaultKillSwitchMode = "disabled";
inline constexpr std::string_view kDefaultGatewayMode = "disabled";
inline constexpr int kDefaultHostCommandTimeout = 30;
inline constexpr std::string_view kDefaultSplitTunnelCgroup = "talvoro";

// The largest configuration file the daemon reads.
inline constexpr size_t kMaxConfigBytes = 1 << 20;

// Configuration-file keys are the snake_case names noted beside each field.
// Empty values are filled by normalizeOptions; read-only after start.
struct Options {
  std::string SocketPath;                   // "socket_path"
  std::string SocketGroup;                  // "socket_group"
  std::string AccessURL;                    // "access_url"
  std::string AccessProtocol;               // "access_protocol"
  std::string XrayBinary;                   // "xray_binary"
  std::string Tun2SocksBinary;              // "tun2socks_binary"
  std::string LegacyBinary;                 // "legacy_binary"
  std::string Tun2SocksMode;                // "tun2socks_mode"
  std::string StateDir;                     // "state_dir"
  std::string TunName;                      // "tun_name"
  std::string TunMode;                      // "tun_mode"
  std::string TunAddress;                   // "tun_address"
  int TunMTU = 0;                           // "tun_mtu"
  std::string DNSMode;                      // "dns_mode"
  std::string DNSServers;                   // "dns_servers"
  std::string NetopsMode;                   // "netops_mode"
  std::string KillSwitchMode;               // "kill_switch_mode"
  bool LANAccess = false;                   // "lan_access"
  std::string SplitTunnel;                  // "split_tunnel"
  std::string SplitTunnelCgroup;            // "split_tunnel_cgroup"
  std::string GatewayMode;                  // "gateway_mode"
  std::string GatewayLANInterface;          // "gateway_lan_interface"
  std::string GatewayLANCIDR;               // "gateway_lan_cidr"
  std::string GatewayDNSListen;             // "gateway_dns_listen"
  bool GatewayBootFailClosed = false;       // "gateway_boot_fail_closed"
  std::string RuntimeDepsManifest;          // "runtime_deps_manifest"
  std::string RuntimeDepsSignature;         // "runtime_deps_signature"
  std::string RuntimeDepsPublicKey;         // "runtime_deps_public_key"
  std::string RuntimeDepsPublicKeyFile;     // "runtime_deps_public_key_file"
  std::string RuntimeDepsRoot;              // "runtime_deps_root"
  std::string RuntimeDepsTarget;            // "runtime_deps_target"
  std::string RuntimeDepsTargetFile;        // "runtime_deps_target_file"
  bool AllowManualEnvelopeConnect = false;  // "allow_manual_envelope_connect"
  int HostCommandTimeout = 0;               // "host_command_timeout", seconds
  bool TransportGuard = false;              // "transport_guard"
  bool AutoConnect = false;                 // "auto_connect"
  bool Lockdown = false;                    // "lockdown"
  bool DeadServerCheck = false;             // "dead_server_check"
  std::string IPv6;                         // "ipv6": empty or "block" (dropped), "tunnel"

  bool operator==(const Options&) const = default;
};

// What the command line asks for: the options and the two switches that are
// not part of them.
struct ParsedOptions {
  Options options;
  bool version = false;
  bool doctor = false;
  bool earlyBootGuard = false;  // apply the lockdown block and exit
};

// Parses the arguments after the program name. The options of the -config
// file are the base; every flag given on the command line overwrites its
// field, even with an empty, zero or false value. Flag errors (including
// -h / -help) are first written with the usage listing to `errOut`.
base::Result<ParsedOptions> parseOptions(std::span<const std::string> args, base::TextOut errOut);
inline base::Result<ParsedOptions> parseOptions(std::span<const std::string> args, std::ostream& errStream) {
  return parseOptions(args, base::StreamOut(errStream));
}

// Reads one JSON object from the file, strictly: an unknown key or a value
// of the wrong type is an error, and anything but white space after the
// object fails with "config contains trailing data: <path>". A symbolic link
// in place of the file is not followed: "config file <path> must not be a
// symlink".
base::Result<Options> loadConfig(const std::string& path);

// Fills every empty field that has a default (no trimming); a TunMTU below
// 1 becomes 1350. NetopsMode stays empty (read as disabled).
Options normalizeOptions(Options opts);

// "disabled" or "open", exactly.
base::Result<void> validateTunMode(std::string_view mode);
// "disabled" or "external", exactly.
base::Result<void> validateTun2SocksMode(std::string_view mode);
// Empty, "disabled", "nft" or "iptables", exactly.
base::Result<void> validateKillSwitchMode(std::string_view mode);
// Router mode's requirements on the TUN, netops, kill switch, LAN and DNS
// options; nothing when the gateway is disabled.
base::Result<void> validateGatewayOptions(const Options& opts);
// The DNS proxy of a router serves the LAN on gateway_dns_listen, so it
// cannot also serve the host through resolv.conf: with a listen address
// set, the resolvconf mode (named as `dnsMode`, which may carry why it was
// chosen) is refused.
base::Result<void> validateGatewayDNSListenMode(std::string_view gatewayDNSListen, std::string_view dnsMode);
// The configured group, or "talvoro".
std::string splitTunnelCgroup(const Options& opts);
// Empty or "disabled" (off), "exclude" or "include", exactly.
base::Result<netops::SplitMode> parseSplitTunnelMode(std::string_view mode);
// The mode, the group's path, and a kill switch back-end to carry the rules.
base::Result<void> validateSplitTunnelOptions(const Options& opts);
// Trimmed and lower-cased: empty, "tcp", "udp", "socks", "socks5" or "vless".
base::Result<void> validateAccessProtocol(std::string_view protocol);
// Whether the protocol (trimmed, lower-cased) is one carried by the legacy
// runtime: "tcp" or "udp".
bool isLegacyAccessProtocol(std::string_view protocol);

// Lockdown needs a kill switch back-end to carry its block and netops mode
// "apply"; nothing when it is off.
base::Result<void> validateLockdownOptions(const Options& opts);

// How the session treats IPv6: dropped by the kill switch (the default), or
// carried through the tunnel.
enum class IPv6Mode { kBlock, kTunnel };
// Empty or "block", or "tunnel", exactly.
base::Result<IPv6Mode> parseIPv6Mode(std::string_view mode);
// IPv6's minimum link MTU (RFC 8200), which the TUN device needs to carry it.
inline constexpr int kIPv6MinimumMTU = 1280;
// With "tunnel", a configured tun_mtu (above 0) of at least kIPv6MinimumMTU.
base::Result<void> validateIPv6TunnelMTU(const Options& opts);

// The validation the daemon runs on normalized options before it starts, in
// order: TUN mode, tun2socks mode, kill switch mode, gateway options, access
// protocol, DNS mode, netops mode. Returns the parsed netops mode, with
// which the caller creates the netops manager.
base::Result<netops::Mode> validateOptions(const Options& opts);

}  // namespace talvoro::daemon
