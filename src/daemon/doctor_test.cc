// The dependency report over option combinations, the connect preflight's
// message, and `talvorod -doctor` as a process.
#include <unistd.h>

#include <filesystem>

#include "base/cgroup.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "daemon/doctor.h"
#include "daemon/server_fixture_for_test.h"
#include "supplychain/testing/signer.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;

struct Row {
  std::string name;
  bool required;
  bool ok;
};

std::vector<Row> Rows(const ipc::Doctor& d) {
  std::vector<Row> rows;
  for (const auto& c : d.Checks) rows.push_back({c.Name, c.Required, c.OK});
  return rows;
}

// Keeps the report's order, so comparing against a list also pins the sequence of the checks.
std::vector<std::string> Required(const ipc::Doctor& d) {
  std::vector<std::string> names;
  for (const auto& c : d.Checks) {
    if (c.Required) names.push_back(c.Name);
  }
  return names;
}

// The test server with the programs that `available` names and br-lan as
// the one network interface.
struct DoctorServer : fakes::TestServer {
  // The base class has built the server by the time the body runs, so the hooks replace its
  // lookups and the results do not depend on the programs or interfaces of the machine running the
  // test.
  DoctorServer(const std::function<void(Options&)>& tweak,
               const std::function<bool(const std::string&)>& available)
      : TestServer(tweak) {
    server->commandAvailable = available;
    server->interfaceAvailable = [](const std::string& n) { return n == "br-lan"; };
  }
};

// Leaves the DNS mode alone, and the table below shows that this default calls for the resolvconf
// tools: sh, cp, rm and mkdir.
void ApplyWithIptables(Options& o) {
  o.NetopsMode = "apply";
  o.KillSwitchMode = "iptables";
  o.TunMode = "open";
}

// With each program present the report has to pass; what varies is which checks are required. The
// total stays at 14 because unneeded checks are listed too, and rises to 16 just for the gateway,
// which adds its interface and its config line.
TEST(Doctor, RequiredChecksFollowTheOptions) {
  auto all = [](const std::string&) { return true; };
  struct Case {
    const char* name;
    std::function<void(Options&)> tweak;
    size_t checks;
    std::vector<std::string> required;
  };
  const std::vector<Case> cases = {
      {"defaults", nullptr, 14, {"access-provider", "xray"}},
      {"manual envelope", [](Options& o) { o.AllowManualEnvelopeConnect = true; }, 14, {"xray"}},
      {"udp", [](Options& o) { o.AccessProtocol = "udp"; }, 14, {"access-provider", "legacy-runtime"}},
      {"apply iptables resolvconf",
       ApplyWithIptables,
       14,
       {"access-provider", "xray", "ip", "/dev/net/tun", "iptables", "ip6tables", "sh", "cp", "rm", "mkdir"}},
      {"apply nft resolvectl external",
       [](Options& o) {
         o.NetopsMode = "apply";
         o.KillSwitchMode = "nft";
         // Takes the place of resolvconf, so sh, cp, rm and mkdir drop out of the expected list
         // and resolvectl comes in.
         o.DNSMode = "resolvectl";
         o.TunMode = "open";
         o.Tun2SocksMode = "external";
       },
       14,
       {"access-provider", "xray", "ip", "/dev/net/tun", "tun2socks", "nft", "resolvectl"}},
      {"gateway",
       [](Options& o) {
         o.NetopsMode = "apply";
         o.KillSwitchMode = "nft";
         o.TunMode = "open";
         o.Tun2SocksMode = "external";
         // Without a DNS tool in play, the sh and mkdir expected below can come from the gateway
         // alone; cp and rm are absent.
         o.DNSMode = "disabled";
         o.GatewayMode = "router";
         o.GatewayLANInterface = "br-lan";
         o.GatewayLANCIDR = "192.168.1.0/24";
       },
       16,
       {"access-provider", "xray", "ip", "/dev/net/tun", "tun2socks", "nft", "sh", "mkdir", "gateway-lan-interface",
        "gateway-config"}},
  };
  for (const Case& c : cases) {
    DoctorServer t(c.tweak, all);
    auto& server = t.server;
    ipc::Doctor d = server->doctorReport(base::Background());
    EXPECT_EQ(d.Checks.size(), c.checks) << c.name;
    EXPECT_EQ(Required(d), c.required) << c.name;
    EXPECT_TRUE(d.OK) << c.name;
  }
}

// The rows cover a plain success, the choice among several servers and three refusals, each with
// its exact detail.
TEST(Doctor, DeadServerCheckNeedsTheXrayPathAPlanAndAnIPv4DNSServer) {
  auto all = [](const std::string&) { return true; };
  struct Case {
    const char* name;
    std::function<void(Options&)> tweak;
    bool ok;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"apply with the default servers", ApplyWithIptables, true, "asks 1.1.1.1:53 over TCP through the engine every 4 s"},
      {"the first IPv4 server",
       [](Options& o) {
         ApplyWithIptables(o);
         // The IPv6 server comes first, so the check must pass over it and name the second entry.
         o.DNSServers = "2001:db8::53,10.200.1.1";
       },
       true, "asks 10.200.1.1:53 over TCP through the engine every 4 s"},
      {"IPv6 servers only",
       [](Options& o) {
         ApplyWithIptables(o);
         o.DNSServers = "2001:db8::53";
       },
       false, "needs an IPv4 server in -dns"},
      {"no netops", nullptr, false, "needs -netops apply or dry-run: the tunnel's DNS server comes from the plan"},
      {"legacy runtime",
       [](Options& o) {
         // Netops stays on here, so the refusal can only come from the legacy protocol.
         ApplyWithIptables(o);
         o.AccessProtocol = "udp";
       },
       false, "not available with the legacy runtime (-access-protocol tcp or udp)"},
  };
  for (const Case& c : cases) {
    DoctorServer t(
        [&](Options& o) {
          // The "no netops" row has no tweak, and calling an empty std::function throws.
          if (c.tweak) c.tweak(o);
          o.DeadServerCheck = true;
        },
        all);
    ipc::Doctor d = t.server->doctorReport(base::Background());
    ASSERT_FALSE(d.Checks.empty()) << c.name;
    // doctorReport appends this check last, after everything else the options add; a check added
    // behind it would break this lookup.
    const ipc::Check& got = d.Checks.back();
    EXPECT_EQ(got.Name, "dead-server-check") << c.name;
    EXPECT_TRUE(got.Required) << c.name;
    EXPECT_EQ(got.OK, c.ok) << c.name;
    EXPECT_EQ(got.Detail, c.detail) << c.name;
    // The check is required and the remaining required ones pass, so the whole report stands or
    // falls with it.
    EXPECT_EQ(d.OK, c.ok) << c.name;
  }
}

// Takes away the legacy runtime, ip6tables, cp and nft, and follows the gaps through the report,
// the preflight and the Doctor response. The kill switch is iptables, so nft must not be named
// among the failures.
TEST(Doctor, MissingProgramsAndPreflight) {
  DoctorServer t(
      [](Options& o) {
        ApplyWithIptables(o);
        o.AccessProtocol = "udp";
      },
      [](const std::string& n) { return n != "ip6tables" && n != "cp" && n != "nft"; });
  auto& server = t.server;
  server->legacy = nullptr;  // no legacy runtime: its program counts as unavailable
  ipc::Doctor d = server->doctorReport(base::Background());
  EXPECT_FALSE(d.OK);
  ipc::Doctor report;
  // The names follow the order in which doctorReport appends its checks. With no DNS mode passed,
  // the preflight decides it itself, as the report above did.
  EXPECT_THAT(server->preflightConnect(base::Background(), std::nullopt, &report),
              HasError("missing required dependencies: legacy-runtime, ip6tables, cp"));
  EXPECT_EQ(report, d);
  // "xray" is not required with udp and reports ok; "nft" is missing but not required.
  EXPECT_EQ(Rows(d)[1].name, "xray");
  EXPECT_TRUE(Rows(d)[1].ok);
  // Index 6 is nft: access-provider, xray, legacy-runtime, ip, /dev/net/tun and tun2socks come
  // before it.
  EXPECT_FALSE(Rows(d)[6].ok);
  EXPECT_FALSE(Rows(d)[6].required);

  ipc::Response resp = server->Doctor(base::Background());
  EXPECT_FALSE(resp.OK);
  // The response keeps to a general sentence; the failing names are in its report, whereas the
  // preflight puts them in the error.
  EXPECT_EQ(resp.Error, "required dependencies missing");
  ASSERT_TRUE(resp.Status.has_value());
}

// With -ipv6 tunnel: IPv6 on the host, and ip6tables for the iptables
// back-end; required with -netops apply.
TEST(Doctor, IPv6TunnelNeedsIPv6OnTheHost) {
  struct Case {
    const char* name;
    const char* killSwitch;
    // An error here stands for a setting that cannot be read, as on a kernel without IPv6.
    base::Result<int> disabled;
    bool ip6tables;
    bool ok;
    std::string detail;
  };
  const std::string fine =
      "IPv6 through the tunnel (TUN address fd74:616c:766f::1/128, routes ::/1 and 8000::/1); what the kill switch "
      "blocks is refused";
  const std::vector<Case> cases = {
      {"nft", "nft", 0, false, true, fine},
      {"iptables", "iptables", 0, true, true, fine},
      {"disabled", "nft", 1, true, false, "IPv6 is disabled on this host (net.ipv6.conf.all.disable_ipv6 = 1)"},
      {"no IPv6 in the kernel", "nft", base::Error("open /proc/sys/net/ipv6/conf/all/disable_ipv6: no such file"),
       true, false,
       "IPv6 is not available on this host: open /proc/sys/net/ipv6/conf/all/disable_ipv6: no such file"},
      {"iptables without ip6tables", "iptables", 0, false, false,
       "ip6tables is required to carry IPv6 through the tunnel with -kill-switch iptables"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorServer t(
        [&](Options& o) {
          ApplyWithIptables(o);
          // Overrides the back-end that ApplyWithIptables has just set, so the order of the two
          // lines counts.
          o.KillSwitchMode = c.killSwitch;
          o.IPv6 = "tunnel";
        },
        [&](const std::string& n) { return n != "ip6tables" || c.ip6tables; });
    t.server->readIPv6Disabled = [&] { return c.disabled; };
    ipc::Doctor d = t.server->doctorReport(base::Background());
    auto got = std::find_if(d.Checks.begin(), d.Checks.end(), [](const ipc::Check& k) { return k.Name == "ipv6"; });
    ASSERT_NE(got, d.Checks.end());
    EXPECT_TRUE(got->Required);
    EXPECT_EQ(got->OK, c.ok);
    EXPECT_EQ(got->Detail, c.detail);
    // The row without ip6tables is left out: there the plain "ip6tables" check fails too, and the
    // preflight would name both.
    if (!c.ok && c.ip6tables) {
      EXPECT_THAT(t.server->preflightConnect(base::Background(), std::nullopt, nullptr),
                  HasError("missing required dependencies: ipv6"));
    }
  }
  // Without the option there is no such check; without -netops apply it is
  // not required.
  DoctorServer block(ApplyWithIptables, [](const std::string&) { return true; });
  ipc::Doctor d = block.server->doctorReport(base::Background());
  EXPECT_TRUE(std::none_of(d.Checks.begin(), d.Checks.end(), [](const ipc::Check& k) { return k.Name == "ipv6"; }));
  DoctorServer dry(
      [](Options& o) {
        o.IPv6 = "tunnel";
        o.NetopsMode = "dry-run";
      },
      [](const std::string&) { return true; });
  // IPv6 disabled on the host makes the check fail, which lets the dry run show that a failure is
  // reported yet not required.
  dry.server->readIPv6Disabled = [] { return base::Result<int>(1); };
  ipc::Doctor dd = dry.server->doctorReport(base::Background());
  auto got = std::find_if(dd.Checks.begin(), dd.Checks.end(), [](const ipc::Check& k) { return k.Name == "ipv6"; });
  ASSERT_NE(got, dd.Checks.end());
  EXPECT_FALSE(got->Required);
  EXPECT_FALSE(got->OK);
}

// With "auto" the "dns-mode" check names the mode the report was made for
// and why; a mode configured by name adds no check. The DNS tools follow
// the mode.
TEST(Doctor, DNSModeCheckNamesTheModeInUse) {
  auto all = [](const std::string&) { return true; };
  const std::string stub = "/run/systemd/resolve/stub-resolv.conf";
  struct Case {
    const char* name;
    std::string mode;
    std::string link;  // what the link operation reports
    // Whether systemd-resolved replies; the link alone does not select resolvectl, as the last row
    // shows.
    bool answers;
    std::string detail;
    bool resolvectlRequired;
  };
  // The first three rows give host findings that would point elsewhere, such as a stub link beside
  // a configured resolvconf: a mode set by name must win over them.
  const std::vector<Case> cases = {
      {"resolvconf configured", "resolvconf", stub, true, "", false},
      {"resolvectl configured", "resolvectl", "", false, "", true},
      {"disabled configured", "disabled", stub, true, "", false},
      {"auto on a resolved host", "auto", stub, true,
       "resolvectl (auto: /etc/resolv.conf links to " + stub + " and systemd-resolved answers)", true},
      {"auto on a plain file", "auto", "", true,
       "resolvconf (auto: /etc/resolv.conf is not managed by systemd-resolved)", false},
      {"auto with resolved silent", "auto", stub, false,
       "resolvconf (auto: /etc/resolv.conf links to " + stub + " but systemd-resolved does not answer)", false},
  };
  for (const Case& c : cases) {
    DoctorServer t(
        [&](Options& o) {
          o.NetopsMode = "apply";
          o.KillSwitchMode = "nft";
          o.TunMode = "open";
          o.DNSMode = c.mode;
        },
        all);
    auto& server = t.server;
    // Stands in for reading the link on the real host, and checks which path and directory the
    // server asks about.
    server->resolvConfLinkInto = [&](const std::string& path, const std::string& runtimeDir) {
      EXPECT_EQ(path, "/etc/resolv.conf");
      EXPECT_EQ(runtimeDir, "/run/systemd/resolve");
      return base::Result<std::string>(c.link);
    };
    server->resolvedAnswers = [&](const base::Context&) { return c.answers; };
    ipc::Doctor d = server->doctorReport(base::Background());
    const bool autoMode = c.mode == "auto";
    ASSERT_EQ(d.Checks.size(), autoMode ? 15u : 14u) << c.name;
    // Just before the DNS tools it explains.
    if (autoMode) {
      EXPECT_EQ(d.Checks[9], (ipc::Check{"dns-mode", false, true, c.detail})) << c.name;
    }
    // Position of resolvectl: the dns-mode entry at 9 pushes the tools back by one.
    const size_t tools = autoMode ? 10 : 9;
    EXPECT_EQ(d.Checks[tools].Name, "resolvectl");
    EXPECT_EQ(d.Checks[tools].Required, c.resolvectlRequired) << c.name;
    // In the auto rows the expected detail starts with the name of the chosen mode, so the same
    // table drives this expectation.
    bool resolvconf = c.mode == "resolvconf" || c.detail.starts_with("resolvconf");
    // The four checks after resolvectl are sh, cp, rm and mkdir. No gateway is configured, so sh
    // and mkdir are required for resolvconf alone.
    for (size_t i = tools + 1; i < tools + 5; ++i) EXPECT_EQ(d.Checks[i].Required, resolvconf) << c.name << " " << i;
    for (const auto& check : d.Checks) EXPECT_TRUE(autoMode || check.Name != "dns-mode") << c.name;
    EXPECT_TRUE(d.OK) << c.name;
  }

  // The mode cannot be decided: the check says why, and nothing requires a
  // DNS tool; the report itself does not fail on it.
  DoctorServer t(
      [](Options& o) {
        o.NetopsMode = "apply";
        o.DNSMode = "auto";
      },
      all);
  auto& server = t.server;
  server->resolvConfLinkInto = [](const std::string& path, const std::string&) -> base::Result<std::string> {
    return base::Error::PathErrno(EACCES, "lstat", path);
  };
  ipc::Doctor d = server->doctorReport(base::Background());
  EXPECT_EQ(d.Checks[9],
            (ipc::Check{"dns-mode", false, false, "dns_mode auto: lstat /etc/resolv.conf: Permission denied"}));
  // Indexes 10 and 11 are resolvectl and sh: with no mode decided, neither DNS back-end may ask
  // for its tools.
  EXPECT_FALSE(d.Checks[10].Required);
  EXPECT_FALSE(d.Checks[11].Required);
}

TEST(Doctor, AccessProviderCheck) {
  struct Case {
    std::function<void(Options&)> tweak;
    bool ok;
    std::string detail;
  };
  // Plain http fails for a remote host while https passes; a udp row accepts a bare host:port,
  // which shows that legacy URLs follow rules of their own.
  const std::vector<Case> cases = {
      {nullptr, true, "provider-backed connect will auto-select access adapter from server list; protocol=socks"},
      {[](Options& o) { o.AccessURL = "https://adapter.example/v1"; }, true,
       "provider-backed connect configured; protocol=socks"},
      {[](Options& o) { o.AccessURL = "http://adapter.example"; }, false,
       "invalid access_url: access HTTP provider only allows http for loopback endpoints"},
      {[](Options& o) { o.AccessProtocol = " VLESS "; }, true,
       "provider-backed connect will auto-select access adapter from server list; protocol=vless"},
      {[](Options& o) { o.AccessProtocol = "quic"; }, false, "invalid access protocol: quic"},
      {[](Options& o) { o.AllowManualEnvelopeConnect = true; }, true,
       "manual envelope connect enabled for development"},
      {[](Options& o) { o.AccessProtocol = "udp"; }, true,
       "legacy connect will auto-select TCP/UDP endpoint from server list; protocol=udp"},
      {[](Options& o) {
         o.AccessProtocol = "udp";
         o.AccessURL = "192.0.2.1:5000";
       },
       true, "legacy connect configured; protocol=udp"},
      {[](Options& o) {
         o.AccessProtocol = "udp";
         o.AccessURL = "ftp://192.0.2.1";
       },
       false, "legacy endpoint URL has unsupported scheme: ftp"},
  };
  for (const Case& c : cases) {
    // The tweak runs after normalisation, so " VLESS " reaches the check with its blanks and
    // capitals, and the check must cope with them itself.
    Options o = normalizeOptions(Options{});
    if (c.tweak) c.tweak(o);
    ipc::Check check = accessProviderDoctorCheck(o, false);
    EXPECT_EQ(check.Name, "access-provider");
    EXPECT_EQ(check.OK, c.ok) << c.detail;
    EXPECT_EQ(check.Detail, c.detail);
  }
}

TEST(Doctor, LegacyEndpointFromURL) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::string error;
  };
  // Port 443 is filled in when https names none, and the scheme is matched whatever its case. 0
  // and 65536 lie just outside the valid range 1 to 65535.
  for (const Case& c : std::vector<Case>{
           {"192.0.2.1:5000", "192.0.2.1", 5000, ""},
           {"https://edge.example", "edge.example", 443, ""},
           {"UDP://edge.example:7000", "edge.example", 7000, ""},
           {"ftp://edge.example", "", 0, "legacy endpoint URL has unsupported scheme: ftp"},
           {"udp://edge.example:0", "", 0, "invalid legacy endpoint port: 0"},
           {"udp://edge.example:65536", "", 0, "invalid legacy endpoint port: 65536"},
           {"  ", "", 0, "legacy endpoint URL is empty"},
       }) {
    auto got = legacyEndpointFromURL(c.url, "udp");
    if (!c.error.empty()) {
      EXPECT_THAT(got, HasError(c.error)) << c.url;
      continue;
    }
    ASSERT_THAT(got, IsOk()) << c.url;
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
  }
}

// Goes through failures that come before a signature is checked, with just the root set at the
// start. Four settings are then missing, and the two that can be given directly or by file are
// named in both spellings.
TEST(Doctor, RuntimeDepsSettings) {
  TempDir dir;
  Options o;
  o.RuntimeDepsRoot = dir.path();
  ipc::Check check = verifyRuntimeDeps(o);
  EXPECT_FALSE(check.OK);
  EXPECT_TRUE(check.Required);
  EXPECT_EQ(check.Detail,
            "missing runtime_deps_manifest, runtime_deps_signature, runtime_deps_public_key or "
            "runtime_deps_public_key_file, runtime_deps_target or runtime_deps_target_file");

  std::string blanks = dir.Sub("target");
  // Blank but not zero bytes long: trimming is what makes it empty.
  WriteFile(blanks, " \n\t\n");
  o.RuntimeDepsTargetFile = blanks;
  // The manifest and the signature are still unset, yet the message is about the target file,
  // since files are read before the missing settings are gathered.
  EXPECT_EQ(verifyRuntimeDeps(o).Detail, blanks + " is empty");
  o.RuntimeDepsTargetFile = dir.Sub("absent");
  // The path appears twice because runtimeDepsValue puts "read" and the path in front of the error
  // from opening the file.
  EXPECT_EQ(verifyRuntimeDeps(o).Detail,
            "read " + dir.Sub("absent") + ": open " + dir.Sub("absent") + ": No such file or directory");
  EXPECT_TRUE(runtimeDepsConfigured(o));
  EXPECT_FALSE(runtimeDepsConfigured(Options{}));
}

// Builds a signed manifest for one file, verifies it, then spoils first the file and afterwards
// the manifest.
TEST(Doctor, SignedRuntimeDepsAreVerified) {
  TempDir dir;
  supplychain::testing::Ed25519Signer signer;
  std::filesystem::create_directories(dir.Sub("root"));
  WriteFile(dir.Sub("root/xray"), "engine", 0755);
  std::string manifest = R"({"format":"talvoro_runtime_dependencies_v1","files":[)"
                         R"({"name":"xray","target":"amd64","path":"xray","executable":true,)"
                         R"("sha256":")" +
                         base::Sha256Hex("engine") + R"("}]})";
  WriteFile(dir.Sub("manifest.json"), manifest);
  // The signature and target files both end in a newline, and verification has to cope with it.
  WriteFile(dir.Sub("manifest.sig"), base::Base64Encode(signer.Sign(manifest)) + "\n");
  WriteFile(dir.Sub("target"), "amd64\n");
  Options o;
  o.RuntimeDepsManifest = dir.Sub("manifest.json");
  o.RuntimeDepsSignature = dir.Sub("manifest.sig");
  // The key is given directly and the target through a file, so both ways into runtimeDepsValue
  // are used.
  o.RuntimeDepsPublicKey = base::Base64Encode(signer.PublicKey());
  o.RuntimeDepsRoot = dir.Sub("root");
  o.RuntimeDepsTargetFile = dir.Sub("target");
  ipc::Check check = verifyRuntimeDeps(o);
  EXPECT_TRUE(check.OK) << check.Detail;
  EXPECT_EQ(check.Detail, "verified 1 signed runtime dependencies for target amd64");

  WriteFile(dir.Sub("root/xray"), "tampered", 0755);
  check = verifyRuntimeDeps(o);
  EXPECT_FALSE(check.OK);
  // rfind with position 0 tests for a prefix; the digest that follows is left out of the
  // comparison.
  EXPECT_EQ(check.Detail.rfind("amd64/xray: sha256 mismatch: got ", 0), 0u) << check.Detail;

  // The extra space leaves the JSON's meaning unchanged but not the signed bytes. The file is
  // still the tampered one, so getting the signature error also shows that the signature is
  // checked before the files.
  WriteFile(dir.Sub("manifest.json"), manifest + " ");
  EXPECT_EQ(verifyRuntimeDeps(o).Detail, "manifest signature verification failed");
}

// Split tunneling under a service whose cgroup hierarchy is read-only
// (ProtectControlGroups=yes), as the sandbox's own read-only bind of it:
// the check fails, naming the hierarchy and the drop-in that opens it.
TEST(PrivilegedDoctor, SplitTunnelNamesAReadOnlyHierarchyAndTheDropIn) {
  // The test mounts over the cgroup hierarchy, which must not happen on a normal host.
  TALVORO_REQUIRE_SANDBOX();
  auto root = base::FindUnifiedCgroup();
  ASSERT_THAT(root, IsOk());
  DoctorServer t(
      [](Options& o) {
        ApplyWithIptables(o);
        o.SplitTunnel = "exclude";
        // The process id keeps the group names of simultaneous runs apart.
        o.SplitTunnelCgroup = fmt::format("talvoro-doctor-{}", ::getpid());
      },
      [](const std::string&) { return true; });
  auto& server = t.server;
  // Builds a new report on each call, so it sees the mount state of the moment. It uses
  // ADD_FAILURE because a fatal assertion needs a function returning void, and this lambda returns
  // a Check.
  auto splitCheck = [&]() -> ipc::Check {
    for (const ipc::Check& c : server->doctorReport(base::Background()).Checks) {
      if (c.Name == "split-tunnel") return c;
    }
    ADD_FAILURE() << "no split-tunnel check";
    return {};
  };
  ipc::Check writable = splitCheck();
  EXPECT_TRUE(writable.OK) << writable.Detail;

  const std::string& r = *root;
  // Two mounts are needed: the first binds the hierarchy onto itself, the second makes that bind
  // read-only. The mount underneath stays writable and comes back with the umount.
  ASSERT_EQ(::talvoro::testing::Shell("mount --bind " + r + " " + r + " && mount -o remount,bind,ro " + r), 0);
  // Results are gathered here and judged after the umount, so the hierarchy is writable again by
  // the time the expectations on them run.
  ipc::Check readOnly = splitCheck();
  ipc::Doctor report;
  auto preflight = server->preflightConnect(base::Background(), std::nullopt, &report);
  ASSERT_EQ(::talvoro::testing::Shell("umount " + r), 0);
  EXPECT_FALSE(readOnly.OK);
  EXPECT_TRUE(readOnly.Required);
  EXPECT_EQ(readOnly.Detail, "the unified cgroup hierarchy at " + r +
                                 " is read-only for the daemon: under systemd, enable the drop-in "
                                 "/usr/share/kestova/split-tunnel.conf (talvorod(8))");
  // Just one name: sysctl is required with split tunneling too, but this server counts each
  // program as present.
  EXPECT_THAT(preflight, HasError("missing required dependencies: split-tunnel"));
  // Nothing was created on the way.
  EXPECT_FALSE(base::Exists(base::JoinPath(r, fmt::format("talvoro-doctor-{}", ::getpid()))).value_or(true));
}

// The program: exact lines, detail quoting, exit statuses.
TEST(TalvorodDoctor, PrintsTheReportAndExits) {
  TempDir dir;
  std::string talvorod = ::talvoro::testing::BuildPath("src/cmd/talvorod/talvorod");
  // Standard output and error together: the lines are checked one by one.
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {talvorod, "-doctor", "-state-dir", dir.Sub("state")};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::RunCapture(base::Background(), argv);
  };
  std::string missing = dir.Sub("no-such-xray");
  auto failed = run({"-xray", missing});
  // Says that the process ran and its output was captured; the exit status is judged separately.
  ASSERT_THAT(failed, IsOk());
  const std::string& out = failed->output;
  EXPECT_EQ(failed->state.exit_code, 1);
  EXPECT_NE(out.find("talvorod: required dependencies missing\n"), std::string::npos) << out;
  EXPECT_NE(out.find("doctor_ok: false\n"), std::string::npos) << out;
  EXPECT_NE(out.find("doctor_check: xray required=true ok=false detail=\"required to start the Xray tunnel "
                     "transport\"\n"),
            std::string::npos);
  // Spans the line break to pin the order of the two checks, and stops after "ok=" because whether
  // `ip` exists depends on the machine.
  EXPECT_NE(out.find("doctor_check: legacy-runtime required=false ok=true detail=\"required for legacy TCP/UDP "
                     "tunnel transport\"\ndoctor_check: ip required=false ok="),
            std::string::npos);
  EXPECT_NE(out.find("state: disconnected\n"), std::string::npos);
  // With the default DNS mode, the checks as they were before "auto": no
  // "dns-mode" line.
  size_t lines = 0;
  // Searching from at + 1 moves past the match just counted; from the same position find would
  // return it again and the loop would not end.
  for (size_t at = out.find("doctor_check: "); at != std::string::npos; at = out.find("doctor_check: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 14u) << out;
  EXPECT_EQ(out.find("doctor_check: dns-mode"), std::string::npos) << out;

  std::string fakeXray = dir.Sub("xray");
  WriteFile(fakeXray, "#!/bin/sh\n", 0755);
  // In a dry run the nft check is not required, so the kill switch setting does not make the
  // outcome depend on nft being installed.
  auto passed = run({"-xray",        fakeXray,    "-netops",           "dry-run",
                     "-tun-mode",    "open",      "-tun2socks-mode",   "external",
                     "-tun2socks",   fakeXray,    "-kill-switch",      "nft",
                     "-dns-mode",    "disabled",  "-gateway-mode",     "router",
                     "-gateway-lan", "lo\"\tx\\", "-gateway-lan-cidr", "192.168.1.0/24"});
  ASSERT_THAT(passed, IsOk());
  // The LAN name passed above is lo, a quote, a tab, x and a backslash; the printed line must show
  // the three special characters escaped.
  EXPECT_NE(passed->output.find("doctor_check: gateway-config required=true ok=true detail=\"router LAN=lo\\\"\\tx\\\\ "
                                "cidr=192.168.1.0/24\"\n"),
            std::string::npos)
      << passed->output;
  // The LAN interface does not exist, so the report fails on it alone.
  EXPECT_NE(passed->output.find("doctor_check: gateway-lan-interface required=true ok=false"), std::string::npos);
  EXPECT_EQ(passed->state.exit_code, 1);
}

}  // namespace
}  // namespace talvoro::daemon
