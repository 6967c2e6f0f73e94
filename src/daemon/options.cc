// Daemon options: flags, the configuration file, defaults and validation.
#include "daemon/options.h"

#include <fcntl.h>

#include <array>
#include <variant>

#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/net.h"
#include "base/strings.h"

namespace talvoro::daemon {
namespace {

using base::Error;
using base::Errorf;
using base::Ok;
using base::Result;

// One option: its configuration-file key, its flag and the field it fills.
struct OptionField {
  // Matched against the JSON object's keys in loadConfig; the flag below is the command-line
  // spelling of the same option and is often different, as with "netops_mode" and "netops".
  std::string_view key;
  std::string_view flag;
  std::string_view help;
  // A pointer to the member rather than to a value, so one table can fill any Options object: the
  // flag parser's, the file reader's or the merged result. The alternative held also tells the
  // option's type.
  std::variant<std::string Options::*, int Options::*, bool Options::*> member;
};

// Drives flag registration, the file reader and the merge, so a new option needs just one entry
// here, plus a larger array size. A size larger than the list would still compile and leave
// entries with empty names and null member pointers, which the loops would then dereference.
constexpr std::array<OptionField, 39> kFields = {{
    {"socket_path", "socket", "Unix control socket path", &Options::SocketPath},
    {"socket_group", "socket-group", "Group owner for the Unix control socket", &Options::SocketGroup},
    {"access_url", "access-url", "Optional HTTPS access adapter override for provider-backed connect",
     &Options::AccessURL},
    {"access_protocol", "access-protocol", "Preferred access backend protocol: socks, vless, tcp, udp",
     &Options::AccessProtocol},
    {"xray_binary", "xray", "Xray binary path", &Options::XrayBinary},
    {"tun2socks_binary", "tun2socks", "tun2socks binary path", &Options::Tun2SocksBinary},
    {"legacy_binary", "legacy-runtime", "Legacy libtalvoro TCP/UDP runtime binary path", &Options::LegacyBinary},
    {"tun2socks_mode", "tun2socks-mode", "tun2socks data-plane mode: disabled, external", &Options::Tun2SocksMode},
    {"state_dir", "state-dir", "Daemon state directory", &Options::StateDir},
    {"tun_name", "tun", "Linux TUN device name", &Options::TunName},
    {"tun_mode", "tun-mode", "TUN lifecycle mode: disabled, open", &Options::TunMode},
    {"tun_address", "tun-address", "Linux TUN interface address", &Options::TunAddress},
    {"tun_mtu", "tun-mtu", "Linux TUN interface MTU", &Options::TunMTU},
    {"dns_mode", "dns-mode", "DNS mutation mode: resolvconf, resolvectl, disabled, auto", &Options::DNSMode},
    {"dns_servers", "dns", "Comma-separated full-tunnel DNS servers", &Options::DNSServers},
    {"netops_mode", "netops", "Network mutation mode: disabled, dry-run, apply", &Options::NetopsMode},
    {"kill_switch_mode", "kill-switch", "Kill switch mode: disabled, nft, iptables", &Options::KillSwitchMode},
    {"lan_access", "lan-access",
     "Let the kill switch allow the physical interface's own private and link-local networks, multicast and DHCP",
     &Options::LANAccess},
    {"split_tunnel", "split-tunnel",
     "Split tunneling: disabled, exclude (kestova exclude runs a command outside the tunnel) or include (only "
     "kestova include commands use the tunnel)",
     &Options::SplitTunnel},
    {"split_tunnel_cgroup", "split-tunnel-cgroup",
     "Split tunneling's cgroup v2 group, below the unified hierarchy's root (default talvoro)",
     &Options::SplitTunnelCgroup},
    {"gateway_mode", "gateway-mode", "Gateway mode: disabled, router", &Options::GatewayMode},
    {"gateway_lan_interface", "gateway-lan", "Gateway router LAN interface, e.g. br-lan",
     &Options::GatewayLANInterface},
    {"gateway_lan_cidr", "gateway-lan-cidr", "Gateway router LAN IPv4 CIDR, e.g. 192.168.1.0/24",
     &Options::GatewayLANCIDR},
    {"gateway_dns_listen", "gateway-dns-listen", "Optional LAN DNS proxy listen address, e.g. 192.168.1.1:53",
     &Options::GatewayDNSListen},
    {"gateway_boot_fail_closed", "gateway-boot-fail-closed",
     "Apply router gateway fail-closed forwarding guard while the daemon is idle", &Options::GatewayBootFailClosed},
    {"runtime_deps_manifest", "runtime-deps-manifest", "Signed runtime dependency manifest path",
     &Options::RuntimeDepsManifest},
    {"runtime_deps_signature", "runtime-deps-signature",
     "Detached base64 Ed25519 runtime dependency manifest signature path", &Options::RuntimeDepsSignature},
    {"runtime_deps_public_key", "runtime-deps-public-key",
     "Base64 Ed25519 public key for runtime dependency manifest verification", &Options::RuntimeDepsPublicKey},
    {"runtime_deps_public_key_file", "runtime-deps-public-key-file",
     "File containing base64 Ed25519 public key for runtime dependency manifest verification",
     &Options::RuntimeDepsPublicKeyFile},
    {"runtime_deps_root", "runtime-deps-root", "Root directory containing runtime dependency binaries",
     &Options::RuntimeDepsRoot},
    {"runtime_deps_target", "runtime-deps-target",
     "Runtime dependency target architecture, e.g. amd64, arm64, i386, armv7", &Options::RuntimeDepsTarget},
    {"runtime_deps_target_file", "runtime-deps-target-file", "File containing runtime dependency target architecture",
     &Options::RuntimeDepsTargetFile},
    {"allow_manual_envelope_connect", "allow-manual-envelope-connect",
     "Development only: allow connect from client-supplied envelope JSON", &Options::AllowManualEnvelopeConnect},
    {"host_command_timeout", "host-command-timeout",
     "Seconds a host networking command may run before it is killed and counts as failed",
     &Options::HostCommandTimeout},
    {"transport_guard", "transport-guard",
     "Keep the tunnel's transport out of the tunnel: while the physical route to the endpoint is gone, the "
     "engine's connections to it fail instead of entering the TUN device",
     &Options::TransportGuard},
    {"auto_connect", "auto-connect",
     "Keep the target state (connected or not) in the state directory and connect again by itself at start when it "
     "was connected",
     &Options::AutoConnect},
    {"lockdown", "lockdown",
     "Block the host's traffic outside the tunnel also while disconnected, stopped and at boot (needs -kill-switch "
     "nft or iptables and -netops apply); only turning it off lifts the block",
     &Options::Lockdown},
    {"dead_server_check", "dead-server-check",
     "While connected, ask the tunnel's DNS server through the engine every few seconds and restart the engine "
     "when the server stops answering",
     &Options::DeadServerCheck},
    {"ipv6", "ipv6",
     "IPv6 while connected: block (dropped, the default) or tunnel (carried through the tunnel, IPv6 endpoints "
     "and uplinks accepted)",
     &Options::IPv6},
}};

// Used for the access protocol and the gateway mode, so " UDP " counts as "udp". The TUN,
// tun2socks, kill switch, split tunnel and IPv6 checks compare the text as written and refuse
// "NFT" or "Block".
std::string Canonical(std::string_view text) { return base::ToLowerASCII(base::TrimSpace(text)); }

// Empty stands for "not set", so an option written out as an empty string gets the default too. A
// value of blanks is not empty and is kept.
void FillDefault(std::string& field, std::string_view value) {
  if (field.empty()) field = std::string(value);
}

}  // namespace

// Merges two layers: the configuration file, then the flags that were given, which win. The result
// is neither filled with defaults nor validated; normalizeOptions and validateOptions do that, in
// that order.
Result<ParsedOptions> parseOptions(std::span<const std::string> args, base::TextOut errOut) {
  base::FlagSet flags("talvorod");
  flags.SetOutput(std::move(errOut));
  std::string config;
  ParsedOptions parsed;
  // Kept apart from parsed.options because the file's path is known only once the flags are
  // parsed: loading the file afterwards would overwrite flags stored directly in the result. The
  // flag set holds pointers into this object, so it has to live until Parse is done.
  Options given;  // values as written on the command line
  // Not in kFields, so it has no key in the file: a configuration file cannot name another one.
  flags.StringVar(&config, "config", "", "Daemon JSON config file");
  for (const OptionField& field : kFields) {
    // The lambda is instantiated once for each member type in the variant, and the branches below
    // choose the matching registration at compile time.
    std::visit(
        [&](auto member) {
          using Field = std::remove_reference_t<decltype(given.*member)>;
          // The empty, zero and false defaults are placeholders. They never reach the result,
          // because the merge below copies a field only when its flag was given.
          if constexpr (std::is_same_v<Field, std::string>) {
            flags.StringVar(&(given.*member), field.flag, "", field.help);
          } else if constexpr (std::is_same_v<Field, int>) {
            flags.IntVar(&(given.*member), field.flag, 0, field.help);
          } else {
            flags.BoolVar(&(given.*member), field.flag, false, field.help);
          }
        },
        field.member);
  }
  // These three choose what this run of the program does and are not settings, so they go straight
  // into the result and have no key in the file.
  flags.BoolVar(&parsed.doctor, "doctor", false, "Run dependency checks once and exit");
  flags.BoolVar(&parsed.version, "version", false, "Print version");
  flags.BoolVar(&parsed.earlyBootGuard, "early-boot-guard", false,
                "Apply the lockdown block (when -lockdown is on) and exit; for the early-boot unit");
  // A bad command line returns here, before the configuration file is opened.
  TRY(flags.Parse(args));

  if (!config.empty()) {
    // Replaces the options as a whole, so it has to come before the flags are laid over them.
    // Without a -config path the options keep their initial values.
    TRY_ASSIGN(parsed.options, loadConfig(config));
  }
  for (const OptionField& field : kFields) {
    // Asks whether the flag was given, not whether its value is non-zero. With "lockdown": true in
    // the file, -lockdown=false has to turn it off, and its value alone looks the same as no flag
    // at all.
    if (!flags.IsSet(field.flag)) continue;
    std::visit([&](auto member) { parsed.options.*member = given.*member; }, field.member);
  }
  return parsed;
}

// Keys absent from the file leave their fields at the initial values of Options, which
// normalizeOptions later reads as unset. Any failure returns an error and no partly filled
// options.
Result<Options> loadConfig(const std::string& path) {
  // Root reads this file at start: a link in its place could hand the daemon
  // a file the administrator never wrote.
  auto opened = base::OpenFile(path, O_RDONLY | O_NOFOLLOW);
  // With O_NOFOLLOW, open fails with ELOOP when the last component of the path is a link. That
  // case gets a message of its own; other failures, such as a missing file, pass on unchanged
  // below.
  if (!opened.ok() && base::IsErrno(opened.error(), ELOOP)) {
    return Errorf("config file {} must not be a symlink", path);
  }
  TRY_ASSIGN(base::UniqueFd fd, std::move(opened));
  // The cap bounds the memory a huge or endless file can take.
  TRY_ASSIGN(std::string text, base::ReadAtMost(fd.get(), kMaxConfigBytes, path));
  // Decodes one JSON value and notes where it ended; what follows it is looked at only after the
  // fields have been read.
  TRY_ASSIGN(base::Decoded decoded, base::DecodeFirst(text));
  Options opts;
  base::ObjectReader reader(decoded.value, "Options", base::ObjectReader::Keys::kExact, /*strict=*/true);
  for (const OptionField& field : kFields) {
    // The outcome of a single Get is not looked at here; the reader's errors are taken up once, by
    // Finish.
    std::visit([&](auto member) { reader.Get(field.key, opts.*member); }, field.member);
  }
  TRY(reader.Finish());
  // Without this, a file holding {"tun_mtu":1400}{"tun_mtu":1300} would load with 1400 and the
  // second object would be dropped silently. A final newline is fine.
  if (!base::OnlyWhitespaceAfter(text, decoded.end)) {
    return Errorf("config contains trailing data: {}", path);
  }
  return opts;
}

// Has to run before validateOptions, since validateTunMode and validateTun2SocksMode refuse an
// empty mode. The split tunnel, its cgroup and the IPv6 mode are not filled here: their own
// functions below read empty as the default.
Options normalizeOptions(Options opts) {
  FillDefault(opts.SocketPath, kDefaultSocketPath);
  FillDefault(opts.AccessProtocol, kDefaultAccessProtocol);
  FillDefault(opts.LegacyBinary, kDefaultLegacyBinary);
  FillDefault(opts.Tun2SocksMode, kDefaultTun2SocksMode);
  FillDefault(opts.StateDir, kDefaultStateDir);
  FillDefault(opts.TunName, kDefaultTunName);
  FillDefault(opts.TunMode, kDefaultTunMode);
  FillDefault(opts.TunAddress, kDefaultTunAddress);
  // Zero means unset, and a negative number is replaced in the same way rather than reported. An
  // MTU of 1 is kept.
  if (opts.TunMTU < 1) opts.TunMTU = kDefaultTunMTU;
  FillDefault(opts.DNSMode, kDefaultDNSMode);
  FillDefault(opts.DNSServers, kDefaultDNSServers);
  FillDefault(opts.KillSwitchMode, kDefaultKillSwitchMode);
  FillDefault(opts.GatewayMode, kDefaultGatewayMode);
  // As with the MTU, 0 selects the default; it does not mean a command may run without a limit.
  if (opts.HostCommandTimeout < 1) opts.HostCommandTimeout = kDefaultHostCommandTimeout;
  return opts;
}

Result<void> validateTunMode(std::string_view mode) {
  if (mode == "disabled" || mode == "open") return Ok();
  return Errorf("invalid TUN mode: {}", mode);
}

Result<void> validateTun2SocksMode(std::string_view mode) {
  if (mode == "disabled" || mode == "external") return Ok();
  return Errorf("invalid tun2socks mode: {}", mode);
}

// Empty passes here, but the gateway, split tunnel and lockdown checks name nft and iptables
// outright, so for them empty is as good as disabled.
Result<void> validateKillSwitchMode(std::string_view mode) {
  if (mode.empty() || mode == "disabled" || mode == "nft" || mode == "iptables") return Ok();
  return Errorf("invalid kill switch mode: {}", mode);
}

// Only checks: the option keeps its blanks and capitals, so code that compares it later has to
// canonicalize it again, as isLegacyAccessProtocol does. The error shows the text as it was given.
Result<void> validateAccessProtocol(std::string_view protocol) {
  std::string canonical = Canonical(protocol);
  if (canonical.empty() || canonical == "tcp" || canonical == "udp" || canonical == "socks" || canonical == "socks5" ||
      canonical == "vless") {
    return Ok();
  }
  return Errorf("invalid access protocol: {}", protocol);
}

// False for an empty or unknown protocol as well, so false does not mean that the protocol is
// valid.
bool isLegacyAccessProtocol(std::string_view protocol) {
  std::string canonical = Canonical(protocol);
  return canonical == "tcp" || canonical == "udp";
}

// Checks how the gateway's options fit with the rest. While the mode is empty or disabled it
// returns at once, so mistakes in the other gateway fields are not reported until the router is
// turned on.
Result<void> validateGatewayOptions(const Options& opts) {
  std::string mode = Canonical(opts.GatewayMode);
  if (mode.empty() || mode == "disabled") return Ok();
  if (mode != "router") return Errorf("invalid gateway mode: {}", opts.GatewayMode);

  if (opts.TunMode != "open") return Error("gateway router mode requires tun_mode=open");
  if (opts.Tun2SocksMode != "external") return Error("gateway router mode requires tun2socks_mode=external");
  TRY_ASSIGN(netops::Mode netopsMode, netops::ParseMode(opts.NetopsMode));
  // Dry-run passes, so a router setup can be tried without applying it.
  if (netopsMode == netops::Mode::kDisabled) {
    return Error("gateway router mode requires netops_mode=apply or dry-run");
  }
  if (opts.KillSwitchMode != "nft" && opts.KillSwitchMode != "iptables") {
    return Error("gateway router mode requires kill_switch_mode=nft or iptables");
  }
  std::string_view lan = base::TrimSpace(opts.GatewayLANInterface);
  if (lan.empty()) return Error("gateway router mode requires gateway_lan_interface");
  if (lan == "lo") return Error("gateway_lan_interface must not be loopback");
  // Both names are trimmed first, so a stray blank cannot make one device look like two.
  if (lan == base::TrimSpace(opts.TunName)) return Error("gateway_lan_interface must differ from tun_name");

  auto prefix = base::ParsePrefix(base::TrimSpace(opts.GatewayLANCIDR));
  if (!prefix.ok()) return base::Wrap(prefix.error(), "invalid gateway_lan_cidr");
  if (!prefix->Addr().Is4()) return Errorf("gateway_lan_cidr must be IPv4: {}", prefix->String());

  std::string_view listen = base::TrimSpace(opts.GatewayDNSListen);
  // The DNS proxy is optional; without a listen address the DNS mode does not matter to the
  // gateway.
  if (listen.empty()) return Ok();
  auto hostPort = base::SplitHostPort(listen);
  if (!hostPort.ok()) return base::Wrap(hostPort.error(), "invalid gateway_dns_listen");
  const std::string& host = hostPort->host;
  auto addr = base::ParseAddr(host);
  if (!addr.ok() || !addr->Is4() || addr->IsUnspecified()) {
    return Errorf("gateway_dns_listen must bind an IPv4 address: {}", host);
  }
  if (!addr->IsLoopback()) {
    base::IPPrefix lanNet = prefix->Masked();
    if (!lanNet.Contains(*addr)) {
      return Errorf("gateway_dns_listen must be inside gateway_lan_cidr: {} not in {}", addr->String(),
                    lanNet.String());
    }
  }
  TRY_ASSIGN(std::string dnsMode, netops::ParseDNSMode(opts.DNSMode));
  // "auto" is decided per request, by plan building, against the same rule.
  if (dnsMode == netops::kDNSModeResolvConf) return validateGatewayDNSListenMode(listen, dnsMode);
  return Ok();
}

// Does not judge the DNS mode, which only goes into the message: any non-empty listen address is
// refused. The caller must call it only for a mode that conflicts with the proxy.
Result<void> validateGatewayDNSListenMode(std::string_view gatewayDNSListen, std::string_view dnsMode) {
  if (base::TrimSpace(gatewayDNSListen).empty()) return Ok();
  return Errorf(
      "gateway_dns_listen cannot be combined with dns_mode={}; use dns_mode=disabled for router DNS "
      "proxy",
      dnsMode);
}

// Since normalizeOptions leaves this field alone, code that needs the group should call this and
// not read the field, which may be empty.
std::string splitTunnelCgroup(const Options& opts) {
  return opts.SplitTunnelCgroup.empty() ? std::string(kDefaultSplitTunnelCgroup) : opts.SplitTunnelCgroup;
}

Result<netops::SplitMode> parseSplitTunnelMode(std::string_view mode) {
  if (mode.empty() || mode == "disabled") return netops::SplitMode::kOff;
  if (mode == "exclude") return netops::SplitMode::kExclude;
  if (mode == "include") return netops::SplitMode::kInclude;
  return Errorf("invalid split_tunnel: {} (want disabled, exclude or include)", base::Quote(mode));
}

// With split tunneling off, neither the cgroup nor the kill switch is looked at.
Result<void> validateSplitTunnelOptions(const Options& opts) {
  TRY_ASSIGN(netops::SplitMode mode, parseSplitTunnelMode(opts.SplitTunnel));
  if (mode == netops::SplitMode::kOff) return Ok();
  // Checks the path in effect, default included, not the raw field.
  if (auto valid = netops::validateCgroupPath(splitTunnelCgroup(opts)); !valid.ok()) {
    return base::Wrap(valid.error(), "invalid split_tunnel_cgroup");
  }
  if (opts.KillSwitchMode != "nft" && opts.KillSwitchMode != "iptables") {
    return Error("split_tunnel requires -kill-switch nft or -kill-switch iptables");
  }
  return Ok();
}

// Expects normalized options and stops at the first failure, so the order decides which of several
// mistakes is reported. Returns the parsed netops mode to spare the caller a second parse.
Result<netops::Mode> validateOptions(const Options& opts) {
  TRY(validateTunMode(opts.TunMode));
  TRY(validateTun2SocksMode(opts.Tun2SocksMode));
  TRY(validateKillSwitchMode(opts.KillSwitchMode));
  TRY(validateGatewayOptions(opts));
  TRY(validateSplitTunnelOptions(opts));
  TRY(validateAccessProtocol(opts.AccessProtocol));
  // Parsed for its error alone. The gateway check gets as far as the DNS mode only for a router
  // with a listen address; this covers every other setup.
  TRY(netops::ParseDNSMode(opts.DNSMode));
  TRY_ASSIGN(netops::Mode mode, netops::ParseMode(opts.NetopsMode));
  TRY(validateLockdownOptions(opts));
  TRY(parseIPv6Mode(opts.IPv6));
  TRY(validateIPv6TunnelMTU(opts));
  return mode;
}

Result<void> validateLockdownOptions(const Options& opts) {
  if (!opts.Lockdown) return Ok();
  if (opts.KillSwitchMode != "nft" && opts.KillSwitchMode != "iptables") {
    return Error("lockdown requires -kill-switch nft or -kill-switch iptables");
  }
  auto mode = netops::ParseMode(opts.NetopsMode);
  // Dry-run is refused because it would leave the promised block unapplied. An unreadable mode
  // gets the same message, though validateOptions has already reported it by then.
  if (!mode.ok() || *mode != netops::Mode::kApply) return Error("lockdown requires -netops apply");
  return Ok();
}

}  // namespace talvoro::daemon

namespace talvoro::daemon {

Result<void> validateIPv6TunnelMTU(const Options& opts) {
  auto mode = parseIPv6Mode(opts.IPv6);
  // A bad mode is not reported here: validateOptions calls parseIPv6Mode just before this and
  // returns its error. In block mode the MTU has no lower bound from IPv6.
  if (!mode.ok() || *mode != IPv6Mode::kTunnel) return Ok();
  // The kernel takes IPv6 off a device whose MTU is below IPv6's minimum.
  if (opts.TunMTU > 0 && opts.TunMTU < kIPv6MinimumMTU) {
    // IPv6's minimum is 1280, so 1279 is refused and 1280 passes. Zero or less does not get here,
    // as it stands for the default MTU.
    return Errorf("ipv6 tunnel requires tun_mtu of at least {}, not {}", kIPv6MinimumMTU, opts.TunMTU);
  }
  return Ok();
}

// Empty means block, so a configuration that does not mention IPv6 has it dropped while connected.
Result<IPv6Mode> parseIPv6Mode(std::string_view mode) {
  if (mode.empty() || mode == "block") return IPv6Mode::kBlock;
  if (mode == "tunnel") return IPv6Mode::kTunnel;
  return Errorf("invalid ipv6: {} (want block or tunnel)", base::Quote(mode));
}

}  // namespace talvoro::daemon
