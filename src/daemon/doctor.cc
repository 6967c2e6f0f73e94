// The doctor report: one check per external program, device, setting and
// signed runtime dependency the options call for, which of them are
// required, and the connect preflight that refuses to start without them.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "access/http_provider.h"
#include "base/files.h"
#include "base/strings.h"
#include "daemon/doctor.h"
#include "daemon/server.h"
#include "netops/ipv6_tunnel.h"
#include "netops/mode.h"
#include "netops/transport.h"
#include "supplychain/manifest.h"

namespace talvoro::daemon {

using base::Error;
using base::Result;

namespace {

ipc::Check check(std::string name, bool required, bool ok, std::string detail) {
  return ipc::Check{std::move(name), required, ok, std::move(detail)};
}

}  // namespace

// Walks the ways to obtain an envelope in a fixed order and returns at the first that matches.
// With AllowManualEnvelopeConnect the check can still fail, but as not required: protocol "quic"
// then gives required=false ok=false and leaves the report's OK untouched.
ipc::Check accessProviderDoctorCheck(const Options& opts, bool providerInstalled) {
  const bool required = !opts.AllowManualEnvelopeConnect;
  std::string p = base::ToLowerASCII(base::TrimSpace(opts.AccessProtocol));
  std::string accessURL(base::TrimSpace(opts.AccessURL));
  auto fail = [&](const std::string& text) { return check("access-provider", required, false, text); };
  auto pass = [&](const std::string& text) { return check("access-provider", required, true, text); };

  if (auto valid = validateAccessProtocol(opts.AccessProtocol); !valid.ok()) return fail(valid.error().message());
  if (isLegacyAccessProtocol(opts.AccessProtocol)) {
    if (!accessURL.empty()) {
      auto endpoint = legacyEndpointFromURL(opts.AccessURL, opts.AccessProtocol);
      if (!endpoint.ok()) return fail(endpoint.error().message());
      return pass("legacy connect configured; protocol=" + p);
    }
    return pass("legacy connect will auto-select TCP/UDP endpoint from server list; protocol=" + p);
  }
  // An installed provider settles the matter only while no URL is set; with one, the URL must
  // still pass validateAccessEndpoint.
  if (providerInstalled && accessURL.empty()) return pass("custom access provider configured; protocol=" + p);
  if (!accessURL.empty()) {
    if (auto valid = validateAccessEndpoint(opts.AccessURL); !valid.ok()) {
      return fail("invalid access_url: " + valid.error().message());
    }
    return pass("provider-backed connect configured; protocol=" + p);
  }
  // Reached with neither provider nor URL. The next return passes as well, so this branch changes
  // the wording and not the outcome.
  if (opts.AllowManualEnvelopeConnect) return pass("manual envelope connect enabled for development");
  return pass("provider-backed connect will auto-select access adapter from server list; protocol=" + p);
}

ipc::Check ipv6TunnelDoctorCheck(bool apply, bool needIp6tables, bool ip6tablesFound, const Result<int>& disabled) {
  auto result = [&](bool ok, std::string detail) { return check("ipv6", apply, ok, std::move(detail)); };
  // Has to come first: `disabled` holds a value to dereference only when the read succeeded.
  if (!disabled.ok()) return result(false, "IPv6 is not available on this host: " + disabled.error().message());
  if (*disabled != 0) return result(false, "IPv6 is disabled on this host (net.ipv6.conf.all.disable_ipv6 = 1)");
  if (needIp6tables && !ip6tablesFound) {
    return result(false, "ip6tables is required to carry IPv6 through the tunnel with -kill-switch iptables");
  }
  return result(true, fmt::format("IPv6 through the tunnel (TUN address {}, routes {} and {}); what the kill switch "
                                  "blocks is refused",
                                  netops::kTunIPv6Address, netops::kIPv6LowerHalf, netops::kIPv6UpperHalf));
}

// A direct value wins, and the file is then not opened. With neither given the result is an empty
// string and not an error, which lets verifyRuntimeDeps list the setting as missing next to the
// others.
Result<std::string> runtimeDepsValue(std::string_view value, std::string_view file) {
  std::string v(base::TrimSpace(value));
  if (!v.empty()) return v;
  std::string path(base::TrimSpace(file));
  if (path.empty()) return std::string();
  auto content = base::ReadFileAtMost(path, kMaxRuntimeDepsValueFileBytes);
  if (!content.ok()) return base::Wrap(content.error(), fmt::format("read {}", path));
  std::string trimmed(base::TrimSpace(*content));
  // A named file with nothing but whitespace is an error of its own, since an empty string would
  // read as "not configured" to the caller.
  if (trimmed.empty()) return base::Errorf("{} is empty", path);
  return trimmed;
}

// One non-blank option is enough to switch the check on, and verifyRuntimeDeps then demands the
// complete set. A half-filled configuration therefore fails the report instead of skipping
// verification.
bool runtimeDepsConfigured(const Options& o) {
  for (const std::string* v :
       {&o.RuntimeDepsManifest, &o.RuntimeDepsSignature, &o.RuntimeDepsPublicKey, &o.RuntimeDepsPublicKeyFile,
        &o.RuntimeDepsRoot, &o.RuntimeDepsTarget, &o.RuntimeDepsTargetFile}) {
    if (!base::TrimSpace(*v).empty()) return true;
  }
  return false;
}

// Resolves the key and the target first, so an unreadable or blank file is reported ahead of the
// list of missing settings. The manifest is loaded once no setting is missing.
ipc::Check verifyRuntimeDeps(const Options& o) {
  auto fail = [](const std::string& text) { return check("runtime-deps-signature", true, false, text); };
  auto publicKey = runtimeDepsValue(o.RuntimeDepsPublicKey, o.RuntimeDepsPublicKeyFile);
  if (!publicKey.ok()) return fail(publicKey.error().message());
  auto target = runtimeDepsValue(o.RuntimeDepsTarget, o.RuntimeDepsTargetFile);
  if (!target.ok()) return fail(target.error().message());

  // Collected rather than returned one at a time, so a single run names everything to set. With
  // just the root configured, the detail lists four entries.
  std::vector<std::string> missing;
  std::string manifest(base::TrimSpace(o.RuntimeDepsManifest));
  std::string signature(base::TrimSpace(o.RuntimeDepsSignature));
  std::string root(base::TrimSpace(o.RuntimeDepsRoot));
  if (manifest.empty()) missing.push_back("runtime_deps_manifest");
  if (signature.empty()) missing.push_back("runtime_deps_signature");
  if (root.empty()) missing.push_back("runtime_deps_root");
  if (publicKey->empty()) missing.push_back("runtime_deps_public_key or runtime_deps_public_key_file");
  if (target->empty()) missing.push_back("runtime_deps_target or runtime_deps_target_file");
  if (!missing.empty()) return fail("missing " + fmt::format("{}", fmt::join(missing, ", ")));

  auto verified = verifySignedRuntimeDeps(manifest, signature, *publicKey, root, *target);
  if (!verified.ok()) return fail(verified.error().message());
  return check("runtime-deps-signature", true, true,
               fmt::format("verified {} signed runtime dependencies for target {}", *verified, *target));
}

Result<void> validateAccessEndpoint(std::string_view url) { return access::ValidateHTTPEndpoint(url); }

// Each step returns its error at once, so no file under the root is checked against the manifest
// until the signature has been accepted.
Result<int> verifySignedRuntimeDeps(const std::string& manifest, const std::string& signature,
                                    const std::string& publicKey, const std::string& root, const std::string& target) {
  TRY_ASSIGN(supplychain::LoadedManifest loaded, supplychain::LoadManifestBytes(manifest));
  TRY_ASSIGN(std::string sig, supplychain::LoadDetachedSignature(signature));
  // Checked over the manifest's bytes as loaded, not its parsed form: one extra space after the
  // JSON is enough to fail.
  TRY(supplychain::VerifyDetachedSignature(loaded.bytes, sig, publicKey));
  supplychain::Verification verified = supplychain::Verify(root, loaded.manifest, target);
  if (verified.error) return *verified.error;
  return static_cast<int>(verified.results.size());
}

// Required in every branch, because doctorReport calls this just when the option is on. The modes
// are tested before the server list is parsed, so a legacy setup hears about the runtime and not
// about its DNS servers.
ipc::Check deadServerDoctorCheck(const Options& opts, bool legacyMode, bool netopsOn) {
  auto fail = [](const std::string& text) { return check("dead-server-check", true, false, text); };
  if (legacyMode) return fail("not available with the legacy runtime (-access-protocol tcp or udp)");
  if (!netopsOn) return fail("needs -netops apply or dry-run: the tunnel's DNS server comes from the plan");
  auto servers = parseDNSServers(opts.DNSServers);
  if (!servers.ok()) return fail(servers.error().message());
  for (const base::IPAddr& ip : *servers) {
    if (ip.Is4()) {
      return check("dead-server-check", true, true,
                   fmt::format("asks {}:53 over TCP through the engine every 4 s", ip.String()));
    }
  }
  return fail("needs an IPv4 server in -dns");
}

// Decides the DNS mode afresh; the overload below takes a decision already made, so that
// preflightConnect can judge the mode its caller has chosen.
ipc::Doctor Server::doctorReport(const base::Context& ctx) { return doctorReport(effectiveDNSMode(ctx)); }

// Derives from the configuration what is needed, appends the checks in a fixed order, then folds
// the required ones into OK. Fourteen checks are present whatever the options; the others appear
// with the setting they belong to. preflightConnect names failures in this same order.
ipc::Doctor Server::doctorReport(const Result<dnsModeChoice>& dns) {
  auto available =
      commandAvailable ? commandAvailable : [](const std::string& n) { return defaultCommandAvailable(n); };
  auto exists = pathExists ? pathExists : [](const std::string& p) { return defaultPathExists(p); };
  auto iface =
      interfaceAvailable ? interfaceAvailable : [](const std::string& n) { return defaultInterfaceAvailable(n); };
  auto found = [&](const std::string& name) { return !name.empty() && available(name); };

  const bool legacyMode = cfg.legacy;
  const bool netopsOn = cfg.netopsOn();
  const bool apply = cfg.apply();
  // netopsOn also holds for a dry run, while `apply` does not. A dry run thus requires `ip` and
  // the TUN device, but the nft, iptables and resolvectl checks stay optional.
  const bool tunNeeded = cfg.tunOpen || (!legacyMode && cfg.tun2socksExternal) || netopsOn;
  const bool tun2socksNeeded = !legacyMode && cfg.tun2socksExternal;
  // When the mode could not be decided, `dns` has no value: the guard avoids reading it and leaves
  // both sets of DNS tools optional.
  const bool resolvectlNeeded = apply && dns.ok() && dns->mode == netops::kDNSModeResolvectl;
  const bool resolvconfNeeded = apply && dns.ok() && dns->mode == netops::kDNSModeResolvConf;
  const bool nft = apply && cfg.killSwitch == KillSwitch::kNft;
  const bool iptables = apply && cfg.killSwitch == KillSwitch::kIptables;
  const bool gatewayState = apply && cfg.gateway;

  ipc::Doctor d;
  d.Checks.push_back(accessProviderDoctorCheck(opts, accessProvider != nullptr));
  // A transport that is not in use reports ok without being looked at, unlike `nft` or `cp` below,
  // whose ok tells whether the program exists even when nothing needs it. A null runtime counts as
  // unavailable.
  d.Checks.push_back(check("xray", !legacyMode, legacyMode || (xray && xray->Available()),
                           "required to start the Xray tunnel transport"));
  d.Checks.push_back(check("legacy-runtime", legacyMode, !legacyMode || (legacy && legacy->Available()),
                           "required for legacy TCP/UDP tunnel transport"));
  d.Checks.push_back(check("ip", netopsOn, found("ip"), "required for route discovery and route mutation"));
  d.Checks.push_back(check("/dev/net/tun", tunNeeded, exists("/dev/net/tun"),
                           "required when TUN mode, tun2socks, or netops is enabled"));
  d.Checks.push_back(check("tun2socks", tun2socksNeeded, !tun2socksNeeded || (tun2socks && tun2socks->Available()),
                           "required when -tun2socks-mode external is enabled"));
  d.Checks.push_back(check("nft", nft, found("nft"), "required for -netops apply -kill-switch nft"));
  d.Checks.push_back(
      check("iptables", iptables, found("iptables"), "required for -netops apply -kill-switch iptables"));
  d.Checks.push_back(check("ip6tables", iptables, found("ip6tables"),
                           "required to block IPv6 egress when -kill-switch iptables is enabled"));
  // For "auto", says which of the checks below apply and why; a configured
  // mode speaks for itself.
  if (cfg.dnsMode == netops::kDNSModeAuto || !dns.ok()) {
    // Not required in either case: an undecided mode is shown with its error but does not by
    // itself fail the report.
    d.Checks.push_back(
        check("dns-mode", false, dns.ok(), dns.ok() ? dns->describe() : std::string(dns.error().message())));
  }
  d.Checks.push_back(
      check("resolvectl", resolvectlNeeded, found("resolvectl"), "required for DNS mutation in -netops apply mode"));
  d.Checks.push_back(check("sh", gatewayState || resolvconfNeeded, found("sh"),
                           "required for -dns-mode resolvconf or gateway ip_forward save/restore"));
  d.Checks.push_back(check("cp", resolvconfNeeded, found("cp"), "required for -dns-mode resolvconf backup/restore"));
  d.Checks.push_back(check("rm", resolvconfNeeded, found("rm"), "required for -dns-mode resolvconf rollback"));
  d.Checks.push_back(check("mkdir", gatewayState || resolvconfNeeded, found("mkdir"),
                           "required for -dns-mode resolvconf backup directory or gateway ip_forward state"));
  if (cfg.gateway) {
    std::string lan(base::TrimSpace(opts.GatewayLANInterface));
    d.Checks.push_back(check("gateway-lan-interface", true, iface(lan), "required for router gateway LAN forwarding"));
    d.Checks.push_back(check("gateway-config", true, true,
                             "router LAN=" + lan + " cidr=" + std::string(base::TrimSpace(opts.GatewayLANCIDR))));
  }
  if (splitGroups) {
    // The steps build on one another: writability is asked once the directory is known, and
    // visibility to nft once it is writable and nft is the back-end. `detail` keeps the first
    // failure; on success it is filled in below, where `dir` is sure to hold a value.
    std::string detail;
    bool ok = true;
    auto dir = splitGroups->Directory();
    if (!dir.ok()) {
      ok = false;
      detail = dir.error().message();
    } else if (auto writable = splitGroups->CheckWritable(); !writable.ok()) {
      ok = false;
      detail = writable.error().message();
    } else if (cfg.killSwitch == KillSwitch::kNft) {
      if (auto visible = splitGroups->CheckVisibleToNft(nftCgroupRoot); !visible.ok()) {
        ok = false;
        detail = visible.error().message();
      }
    }
    if (ok) detail = fmt::format("{} mode, cgroup v2 group {}", netops::SplitModeName(splitGroups->Mode()), *dir);
    d.Checks.push_back(check("split-tunnel", apply, ok, detail));
    d.Checks.push_back(check("sysctl", apply, found("sysctl"), "required for split tunneling's reverse-path marks"));
  }
  if (lockdownEnabled()) {
    const bool nftBlock = cfg.killSwitch == KillSwitch::kNft;
    // && binds tighter than ?:, so the iptables side needs both programs. Unlike the kill switch
    // checks above, this is required without -netops apply too, and a back-end other than nft
    // takes the iptables side.
    d.Checks.push_back(check("lockdown", true, nftBlock ? found("nft") : found("iptables") && found("ip6tables"),
                             nftBlock ? "nft table talvoro_lockdown blocks the host while no tunnel carries traffic"
                                      : "iptables and ip6tables chain TALVORO_LOCKDOWN block the host while no tunnel "
                                        "carries traffic"));
  }
  if (opts.TransportGuard) {
    // Plain routing: `ip` writes the fallback and reads the endpoint's
    // route back for the re-pin; the kernel needs nothing beyond that.
    d.Checks.push_back(check("transport-guard", apply, netopsOn && found("ip"),
                             netopsOn ? fmt::format("unreachable fallback route (metric {}) behind the endpoint's "
                                                    "route: without the physical route the transport fails instead "
                                                    "of entering the TUN device",
                                                    netops::kTransportFallbackMetric)
                                      : std::string("no effect without -netops apply or dry-run")));
  }
  if (cfg.ipv6Tunnel()) {
    auto readDisabled = readIPv6Disabled ? readIPv6Disabled : defaultReadIPv6Disabled;
    // `iptables` is false in a dry run, so a missing ip6tables fails this check under -netops
    // apply alone.
    d.Checks.push_back(ipv6TunnelDoctorCheck(apply, iptables, found("ip6tables"), readDisabled()));
  }
  if (opts.AutoConnect) {
    d.Checks.push_back(autoConnectDoctorCheck(opts, cfg.apply() && cfg.killSwitch != KillSwitch::kNone));
  }
  if (runtimeDepsConfigured(opts)) d.Checks.push_back(verifyRuntimeDeps(opts));
  if (opts.DeadServerCheck) d.Checks.push_back(deadServerDoctorCheck(opts, legacyMode, netopsOn));

  d.OK = true;
  for (const auto& c : d.Checks) {
    if (c.Required && !c.OK) d.OK = false;
  }
  return d;
}

// Runs the whole report and turns it into one error naming each failed requirement. `report`, when
// given, is filled on success as well as on failure.
Result<void> Server::preflightConnect(const base::Context& ctx, const std::optional<dnsModeChoice>& dns,
                                      ipc::Doctor* report) {
  ipc::Doctor d = dns ? doctorReport(Result<dnsModeChoice>(*dns)) : doctorReport(ctx);
  std::vector<std::string> failing;
  for (const auto& c : d.Checks) {
    if (c.Required && !c.OK) failing.push_back(c.Name);
  }
  // Has to follow the loop, since the move leaves `d` unusable; `failing` holds copies of the
  // names.
  if (report) *report = std::move(d);
  if (failing.empty()) return base::Ok();
  return base::Errorf("missing required dependencies: {}", fmt::join(failing, ", "));
}

// A failed report is still returned in full beside the status, so the caller can show which check
// failed; the error text itself names none.
ipc::Response Server::Doctor(const base::Context& ctx) {
  ipc::Response resp;
  ipc::Doctor d = doctorReport(ctx);
  resp.OK = d.OK;
  if (d.OK) {
    resp.Message = "doctor passed";
  } else {
    resp.Error = "required dependencies missing";
  }
  resp.Status = status();
  resp.Doctor = std::move(d);
  return resp;
}

void printDoctor(const ipc::Response& resp, const base::TextOut& out, const base::TextOut& err) {
  const ipc::Doctor d = resp.Doctor.value_or(ipc::Doctor{});
  out(fmt::format("doctor_ok: {}\n", d.OK));
  for (const auto& c : d.Checks) {
    out(fmt::format("doctor_check: {} required={} ok={}", c.Name, c.Required, c.OK));
    // Quoted because details can carry configured text such as the LAN name: a quote or line break
    // in it would otherwise spoil the one-line key=value form.
    if (!c.Detail.empty()) out(" detail=" + base::Quote(c.Detail));
    out("\n");
  }
  out(fmt::format("state: {}\n", resp.Status ? resp.Status->State : std::string()));
  if (!resp.OK && !resp.Error.empty()) err(fmt::format("talvorod: {}\n", resp.Error));
}

}  // namespace talvoro::daemon
