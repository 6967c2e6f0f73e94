/*
 * Checks how the daemon's options are parsed, loaded, defaulted and validated, first by calling
 * the functions directly and then by running the built talvorod program. Values take the path the
 * daemon uses: parseOptions lays flags over the configuration file, normalizeOptions fills what is
 * still empty, and validateOptions checks the result, so many tests normalize before they
 * validate. Distinct and Router build complete records that tests compare against or alter, and
 * most tables pair an input with the exact error text, which makes wording and the order of rules
 * part of what is pinned. The program tests at the end collect exit status and output through the
 * shell in temporary directories.
 */
#include "daemon/options.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/net.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::HasErrorContaining;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;

// Runs the stream overload of parseOptions and hands back its result unchanged. The text written
// to the stream is copied out whether or not parsing succeeded, so a test can look at the usage
// listing that comes with an error.
base::Result<ParsedOptions> Parse(std::vector<std::string> args, std::string* errors = nullptr) {
  std::ostringstream err;
  auto parsed = parseOptions(args, err);
  if (errors != nullptr) *errors = err.str();
  return parsed;
}

// Every option set to a value of its own, and the same as a file and as flags.
Options Distinct() {
  // The string values all differ from one another, so a flag or key that landed in the wrong
  // string field would break the whole-record comparison. Numbers and booleans are set away from
  // their initial 0 and false for the same reason: a skipped field shows up as a difference.
  Options o;
  o.SocketPath = "/tmp/t/sock";
  o.SocketGroup = "vpn";
  o.AccessURL = "https://adapter.example/";
  o.AccessProtocol = "vless";
  o.XrayBinary = "/opt/xray";
  o.Tun2SocksBinary = "/opt/tun2socks";
  o.LegacyBinary = "/opt/legacy";
  o.Tun2SocksMode = "external";
  o.StateDir = "/tmp/t/state";
  o.TunName = "tun7";
  o.TunMode = "open";
  o.TunAddress = "10.9.0.2/24";
  // 1280 is above 0, so normalizeOptions leaves it alone, and it is also the lowest MTU that the
  // IPv6 value "tunnel" set below is accepted with.
  o.TunMTU = 1280;
  o.DNSMode = "resolvectl";
  o.DNSServers = "9.9.9.9";
  o.NetopsMode = "dry-run";
  o.KillSwitchMode = "nft";
  o.LANAccess = true;
  o.GatewayMode = "router";
  o.GatewayLANInterface = "br-lan";
  o.GatewayLANCIDR = "192.168.1.0/24";
  o.GatewayDNSListen = "192.168.1.1:53";
  o.GatewayBootFailClosed = true;
  o.RuntimeDepsManifest = "/m.json";
  o.RuntimeDepsSignature = "/m.sig";
  o.RuntimeDepsPublicKey = "AAAA";
  o.RuntimeDepsPublicKeyFile = "/k.pub";
  o.RuntimeDepsRoot = "/deps";
  o.RuntimeDepsTarget = "arm64";
  o.RuntimeDepsTargetFile = "/target";
  o.AllowManualEnvelopeConnect = true;
  o.HostCommandTimeout = 12;
  o.TransportGuard = true;
  o.AutoConnect = true;
  o.Lockdown = true;
  o.DeadServerCheck = true;
  o.IPv6 = "tunnel";
  return o;
}

// Must stay in step with Distinct and kDistinctFlags: the tests load this text and expect a record
// equal to Distinct, so a value changed here alone fails them. Numbers and booleans are bare JSON
// values because the loader refuses them as strings.
constexpr char kDistinctJSON[] = R"({
  "socket_path": "/tmp/t/sock",
  "socket_group": "vpn",
  "access_url": "https://adapter.example/",
  "access_protocol": "vless",
  "xray_binary": "/opt/xray",
  "tun2socks_binary": "/opt/tun2socks",
  "legacy_binary": "/opt/legacy",
  "tun2socks_mode": "external",
  "state_dir": "/tmp/t/state",
  "tun_name": "tun7",
  "tun_mode": "open",
  "tun_address": "10.9.0.2/24",
  "tun_mtu": 1280,
  "dns_mode": "resolvectl",
  "dns_servers": "9.9.9.9",
  "netops_mode": "dry-run",
  "kill_switch_mode": "nft",
  "lan_access": true,
  "gateway_mode": "router",
  "gateway_lan_interface": "br-lan",
  "gateway_lan_cidr": "192.168.1.0/24",
  "gateway_dns_listen": "192.168.1.1:53",
  "gateway_boot_fail_closed": true,
  "runtime_deps_manifest": "/m.json",
  "runtime_deps_signature": "/m.sig",
  "runtime_deps_public_key": "AAAA",
  "runtime_deps_public_key_file": "/k.pub",
  "runtime_deps_root": "/deps",
  "runtime_deps_target": "arm64",
  "runtime_deps_target_file": "/target",
  "allow_manual_envelope_connect": true,
  "host_command_timeout": 12,
  "transport_guard": true,
  "auto_connect": true,
  "lockdown": true,
  "dead_server_check": true,
  "ipv6": "tunnel"
}
)";

// One argument per element, as the program would receive them. String and integer flags take the
// next element as their value, while boolean flags such as -lan-access stand alone and mean true;
// an explicit boolean value is joined with an equals sign, as in -lan-access=false.
const std::vector<std::string> kDistinctFlags = {
    "-socket",
    "/tmp/t/sock",
    "-socket-group",
    "vpn",
    "-access-url",
    "https://adapter.example/",
    "-access-protocol",
    "vless",
    "-xray",
    "/opt/xray",
    "-tun2socks",
    "/opt/tun2socks",
    "-legacy-runtime",
    "/opt/legacy",
    "-tun2socks-mode",
    "external",
    "-state-dir",
    "/tmp/t/state",
    "-tun",
    "tun7",
    "-tun-mode",
    "open",
    "-tun-address",
    "10.9.0.2/24",
    "-tun-mtu",
    "1280",
    "-dns-mode",
    "resolvectl",
    "-dns",
    "9.9.9.9",
    "-netops",
    "dry-run",
    "-kill-switch",
    "nft",
    "-lan-access",
    "-gateway-mode",
    "router",
    "-gateway-lan",
    "br-lan",
    "-gateway-lan-cidr",
    "192.168.1.0/24",
    "-gateway-dns-listen",
    "192.168.1.1:53",
    "-gateway-boot-fail-closed",
    "-runtime-deps-manifest",
    "/m.json",
    "-runtime-deps-signature",
    "/m.sig",
    "-runtime-deps-public-key",
    "AAAA",
    "-runtime-deps-public-key-file",
    "/k.pub",
    "-runtime-deps-root",
    "/deps",
    "-runtime-deps-target",
    "arm64",
    "-runtime-deps-target-file",
    "/target",
    "-allow-manual-envelope-connect",
    "-host-command-timeout",
    "12",
    "-transport-guard",
    "-auto-connect",
    "-lockdown",
    "-dead-server-check",
    "-ipv6",
    "tunnel",
};

// Parsing alone applies no defaults: TunMTU is still 0 and SocketPath still empty here. That keeps
// "not given" visible until normalizeOptions runs.
TEST(ParseOptions, NoArgumentsGiveEmptyRecord) {
  auto parsed = Parse({});
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->options, Options{});
  EXPECT_FALSE(parsed->version);
  EXPECT_FALSE(parsed->doctor);
  EXPECT_FALSE(parsed->earlyBootGuard);
}

// Equality covers all fields of Options, so this also fails when a flag changes a field other than
// its own.
TEST(ParseOptions, EveryFlagFillsItsField) {
  auto parsed = Parse(kDistinctFlags);
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->options, Distinct());
}

// The file is read twice, once by loadConfig directly and once through -config, which shows that
// parseOptions passes the loaded record on unaltered when no other flag is given.
TEST(ParseOptions, EveryKeyFillsItsField) {
  TempDir dir;
  WriteFile(dir.Sub("c.json"), kDistinctJSON);
  auto loaded = loadConfig(dir.Sub("c.json"));
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(*loaded, Distinct());

  auto parsed = Parse({"-config", dir.Sub("c.json")});
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->options, Distinct());
}

// A flag counts as given by its presence, not by its value. The file sets tun_mtu to 1280 and
// -tun-mtu=0 replaces it with 0; a parser that skipped zero values would wrongly keep 1280.
TEST(ParseOptions, ExplicitFlagsWinOverFileEvenWhenEmpty) {
  TempDir dir;
  WriteFile(dir.Sub("c.json"), kDistinctJSON);
  // Mixes the accepted spellings on purpose: one or two dashes, a value after an equals sign or in
  // the next argument, an empty value in both forms, and both "false" and "0" for a boolean.
  auto parsed = Parse({"--config=" + dir.Sub("c.json"), "-tun-mode", "disabled", "-socket", "", "-tun-mtu=0",
                       "-gateway-boot-fail-closed=false", "--allow-manual-envelope-connect=0",
                       "-dns=", "-lan-access=false", "-transport-guard=false"});
  ASSERT_THAT(parsed, IsOk());
  // Starts from the file's record and changes just the fields whose flags were given, so the
  // comparison also proves that the other file values survived.
  Options want = Distinct();
  want.TunMode = "disabled";
  want.SocketPath = "";
  want.TunMTU = 0;
  want.GatewayBootFailClosed = false;
  want.LANAccess = false;
  want.TransportGuard = false;
  want.AllowManualEnvelopeConnect = false;
  want.DNSServers = "";
  EXPECT_EQ(parsed->options, want);

  // An emptied field falls through to the built-in default and not back to the file: the MTU goes
  // from 1280 in the file to 0 by flag and then to 1350 here. This depends on normalizing after
  // the flags have been merged.
  Options normalized = normalizeOptions(parsed->options);
  EXPECT_EQ(normalized.SocketPath, "/run/talvoro/talvorod.sock");
  EXPECT_EQ(normalized.TunMode, "disabled");
  EXPECT_EQ(normalized.TunMTU, 1350);
  EXPECT_EQ(normalized.DNSServers, "1.1.1.1,8.8.8.8");
  // Fields whose flags were not given keep the file's values.
  EXPECT_EQ(normalized.TunName, "tun7");
  EXPECT_EQ(normalized.StateDir, "/tmp/t/state");
}

// The negative MTU is loaded without an error, because the loader checks types and not ranges;
// normalizeOptions then turns anything below 1 into 1350.
TEST(ParseOptions, FileValueStandsWithoutFlag) {
  TempDir dir;
  WriteFile(dir.Sub("c.json"), R"({"tun_mode": "open", "tun_mtu": -5})");
  auto parsed = Parse({"-config", dir.Sub("c.json")});
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->options.TunMode, "open");
  EXPECT_EQ(normalizeOptions(parsed->options).TunMTU, 1350);

  // The flag comes before -config here and still wins. The file is the base wherever -config
  // appears, so its values must not be written over flags that were already read.
  auto overridden = Parse({"-tun-mode", "disabled", "-config", dir.Sub("c.json")});
  ASSERT_THAT(overridden, IsOk());
  EXPECT_EQ(overridden->options.TunMode, "disabled");
}

// "auto" is a mode of its own in both places and passes validation; what
// it becomes is decided per request.
TEST(ParseOptions, AutoDNSModeFromFlagAndFile) {
  // The blanks and capitals in the file's value are deliberate: DNS modes are matched after
  // trimming and lower-casing, unlike the TUN and kill switch modes, which must match exactly.
  TempDir dir;
  WriteFile(dir.Sub("c.json"), R"({"dns_mode": " AUTO "})");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-dns-mode", "auto"}, std::vector<std::string>{"-config", dir.Sub("c.json")}}) {
    auto parsed = Parse(args);
    ASSERT_THAT(parsed, IsOk()) << args[0];
    Options o = normalizeOptions(parsed->options);
    EXPECT_THAT(validateOptions(o), IsOk()) << args[0];
    // The record may still hold the text as it was written, so the mode is compared through
    // ParseDNSMode, which turns both " AUTO " and "auto" into "auto".
    EXPECT_EQ(*netops::ParseDNSMode(o.DNSMode), "auto") << args[0];
  }
}

// Parsing ends at "serve", the first argument that is not a flag or a flag's value. TunName
// therefore stays "a" although "-tun b" follows, and the undefined -bogus after it raises no
// error.
TEST(ParseOptions, SwitchesAndStopAtFirstNonFlag) {
  auto parsed = Parse({"--version", "-doctor", "-early-boot-guard", "-tun", "a", "serve", "-tun", "b", "-bogus"});
  ASSERT_THAT(parsed, IsOk());
  EXPECT_TRUE(parsed->version);
  EXPECT_TRUE(parsed->doctor);
  EXPECT_TRUE(parsed->earlyBootGuard);
  EXPECT_EQ(parsed->options.TunName, "a");
}

// A configuration file that cannot be used fails the whole parse. No partial record built from the
// remaining flags is returned.
TEST(ParseOptions, ConfigErrorsAreReturned) {
  TempDir dir;
  EXPECT_THAT(Parse({"-config", dir.Sub("missing.json")}),
              HasError("open " + dir.Sub("missing.json") + ": No such file or directory"));
  // Both objects are valid by themselves; the second is what makes the file fail. The -tun flag in
  // the call below sets the same key and does not rescue it.
  WriteFile(dir.Sub("bad.json"), R"({"tun_name": "a"} {"tun_name": "b"})");
  EXPECT_THAT(Parse({"-config", dir.Sub("bad.json"), "-tun", "x"}),
              HasError("config contains trailing data: " + dir.Sub("bad.json")));
}

// Each failure must reach the caller twice: as the returned error, compared exactly, and as text
// on the stream together with the usage heading. A request for help is reported as an error too,
// which is why -h sits in this table.
TEST(ParseOptions, FlagErrorsPrintUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-tun-mtu", "abc"}, "invalid value \"abc\" for flag -tun-mtu: parse error"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-socket"}, "flag needs an argument: -socket"},
      {{"-doctor=maybe"}, "invalid boolean value \"maybe\" for -doctor: parse error"},
      {{"-h"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    std::string errors;
    EXPECT_THAT(Parse(c.args, &errors), HasError(c.message)) << c.message;
    EXPECT_NE(errors.find("Usage of talvorod:\n"), std::string::npos) << errors;
  }
}

// Compares the complete listing, so adding, renaming or rewording a flag means changing this text
// as well. Flags are in byte order, where "-" sorts before "2": tun-mtu comes before tun2socks.
// Boolean flags show no type word, and the help text stands on its own line after four spaces and
// a tab.
TEST(ParseOptions, UsageListsEveryFlagWithItsHelp) {
  std::string errors;
  ASSERT_FALSE(Parse({"-help"}, &errors).ok());
  EXPECT_EQ(errors,
            "Usage of talvorod:\n"
            "  -access-protocol string\n"
            "    \tPreferred access backend protocol: socks, vless, tcp, udp\n"
            "  -access-url string\n"
            "    \tOptional HTTPS access adapter override for provider-backed connect\n"
            "  -allow-manual-envelope-connect\n"
            "    \tDevelopment only: allow connect from client-supplied envelope JSON\n"
            "  -auto-connect\n"
            "    \tKeep the target state (connected or not) in the state directory and connect again by itself at "
            "start when it was connected\n"
            "  -config string\n"
            "    \tDaemon JSON config file\n"
            "  -dead-server-check\n"
            "    \tWhile connected, ask the tunnel's DNS server through the engine every few seconds and restart the "
            "engine when the server stops answering\n"
            "  -dns string\n"
            "    \tComma-separated full-tunnel DNS servers\n"
            "  -dns-mode string\n"
            "    \tDNS mutation mode: resolvconf, resolvectl, disabled, auto\n"
            "  -doctor\n"
            "    \tRun dependency checks once and exit\n"
            "  -early-boot-guard\n"
            "    \tApply the lockdown block (when -lockdown is on) and exit; for the early-boot unit\n"
            "  -gateway-boot-fail-closed\n"
            "    \tApply router gateway fail-closed forwarding guard while the daemon is idle\n"
            "  -gateway-dns-listen string\n"
            "    \tOptional LAN DNS proxy listen address, e.g. 192.168.1.1:53\n"
            "  -gateway-lan string\n"
            "    \tGateway router LAN interface, e.g. br-lan\n"
            "  -gateway-lan-cidr string\n"
            "    \tGateway router LAN IPv4 CIDR, e.g. 192.168.1.0/24\n"
            "  -gateway-mode string\n"
            "    \tGateway mode: disabled, router\n"
            "  -host-command-timeout int\n"
            "    \tSeconds a host networking command may run before it is killed and counts as failed\n"
            "  -ipv6 string\n"
            "    \tIPv6 while connected: block (dropped, the default) or tunnel (carried through the tunnel, IPv6 "
            "endpoints and uplinks accepted)\n"
            "  -kill-switch string\n"
            "    \tKill switch mode: disabled, nft, iptables\n"
            "  -lan-access\n"
            "    \tLet the kill switch allow the physical interface's own private and link-local networks, "
            "multicast and DHCP\n"
            "  -legacy-runtime string\n"
            "    \tLegacy libtalvoro TCP/UDP runtime binary path\n"
            "  -lockdown\n"
            "    \tBlock the host's traffic outside the tunnel also while disconnected, stopped and at boot (needs "
            "-kill-switch nft or iptables and -netops apply); only turning it off lifts the block\n"
            "  -netops string\n"
            "    \tNetwork mutation mode: disabled, dry-run, apply\n"
            "  -runtime-deps-manifest string\n"
            "    \tSigned runtime dependency manifest path\n"
            "  -runtime-deps-public-key string\n"
            "    \tBase64 Ed25519 public key for runtime dependency manifest verification\n"
            "  -runtime-deps-public-key-file string\n"
            "    \tFile containing base64 Ed25519 public key for runtime dependency manifest verification\n"
            "  -runtime-deps-root string\n"
            "    \tRoot directory containing runtime dependency binaries\n"
            "  -runtime-deps-signature string\n"
            "    \tDetached base64 Ed25519 runtime dependency manifest signature path\n"
            "  -runtime-deps-target string\n"
            "    \tRuntime dependency target architecture, e.g. amd64, arm64, i386, armv7\n"
            "  -runtime-deps-target-file string\n"
            "    \tFile containing runtime dependency target architecture\n"
            "  -socket string\n"
            "    \tUnix control socket path\n"
            "  -socket-group string\n"
            "    \tGroup owner for the Unix control socket\n"
            "  -split-tunnel string\n"
            "    \tSplit tunneling: disabled, exclude (kestova exclude runs a command outside the tunnel) or include "
            "(only kestova include commands use the tunnel)\n"
            "  -split-tunnel-cgroup string\n"
            "    \tSplit tunneling's cgroup v2 group, below the unified hierarchy's root (default talvoro)\n"
            "  -state-dir string\n"
            "    \tDaemon state directory\n"
            "  -transport-guard\n"
            "    \tKeep the tunnel's transport out of the tunnel: while the physical route to the endpoint is gone, "
            "the engine's connections to it fail instead of entering the TUN device\n"
            "  -tun string\n"
            "    \tLinux TUN device name\n"
            "  -tun-address string\n"
            "    \tLinux TUN interface address\n"
            "  -tun-mode string\n"
            "    \tTUN lifecycle mode: disabled, open\n"
            "  -tun-mtu int\n"
            "    \tLinux TUN interface MTU\n"
            "  -tun2socks string\n"
            "    \ttun2socks binary path\n"
            "  -tun2socks-mode string\n"
            "    \ttun2socks data-plane mode: disabled, external\n"
            "  -version\n"
            "    \tPrint version\n"
            "  -xray string\n"
            "    \tXray binary path\n");
}

// Pins down what counts as a readable configuration. The trailing-data message contains the file's
// path, which is known only once the temporary directory exists, so the table marks those rows and
// the loop builds the text.
TEST(LoadConfig, StrictReading) {
  struct Case {
    std::string content;
    std::string error;  // "" for success; "TRAILING" for the trailing-data message
  };
  // A JSON null, for the whole file or for one key, is accepted and leaves the initial values.
  // Keys are case-sensitive, so "Tun_Name" is unknown even beside "tun_name". Numbers are not
  // rounded or cut down: 1350.5 is refused, and so is 4294967296, which is 2 to the 32nd and does
  // not fit a 32-bit int.
  const Case cases[] = {
      {"{}", ""},
      {"  {\"tun_name\": \"a\"}  \n\t\n", ""},
      {"null", ""},
      {R"({"tun_name": null})", ""},
      {R"({"tunname": "a"})", "json: unknown field \"tunname\""},
      {R"({"tun_name": "a", "Tun_Name": "b"})", "json: unknown field \"Tun_Name\""},
      {R"({"tun_mtu": "1350"})", "json: cannot unmarshal string into Options.tun_mtu of type integer"},
      {R"({"tun_mtu": 1350.5})", "json: cannot unmarshal number into Options.tun_mtu of type integer"},
      {R"({"tun_mtu": 4294967296})", "json: cannot unmarshal number into Options.tun_mtu of type integer"},
      {R"({"tun_name": 5})", "json: cannot unmarshal number into Options.tun_name of type string"},
      {R"({"gateway_boot_fail_closed": "true"})",
       "json: cannot unmarshal string into Options.gateway_boot_fail_closed of type bool"},
      {"[]", "json: cannot unmarshal array into Options"},
      {"{} {}", "TRAILING"},
      {"{}\n{\"tun_name\": \"a\"}", "TRAILING"},
      {"{} garbage", "TRAILING"},
      {"{}]", "TRAILING"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The same path is written again for each row, so a row is loaded before the next one replaces
    // its content.
    std::string path = dir.Sub("c.json");
    WriteFile(path, c.content);
    auto loaded = loadConfig(path);
    if (c.error.empty()) {
      EXPECT_THAT(loaded, IsOk()) << c.content;
    } else if (c.error == "TRAILING") {
      EXPECT_THAT(loaded, HasError("config contains trailing data: " + path)) << c.content;
    } else {
      EXPECT_THAT(loaded, HasError(c.error)) << c.content;
    }
  }
}

TEST(LoadConfig, SyntaxErrorsAndLimits) {
  TempDir dir;
  // An empty file is a syntax error, in contrast to "{}", which loads as an empty record. Only the
  // "json: " prefix is required here, leaving the parser free to word the details.
  for (const char* content : {"", "{", "{\"tun_name\": }", "not json"}) {
    WriteFile(dir.Sub("c.json"), content);
    EXPECT_THAT(loadConfig(dir.Sub("c.json")), HasErrorContaining("json: ")) << content;
  }
  // Padding keeps the file valid JSON, so only its size is at fault.
  WriteFile(dir.Sub("big.json"), "{}" + std::string(kMaxConfigBytes, ' '));
  // The file is 2 bytes of "{}" plus 1048576 blanks, 2 bytes over kMaxConfigBytes. The error is
  // checked by its code, so callers can tell an oversized file from a malformed one without
  // reading the message.
  auto big = loadConfig(dir.Sub("big.json"));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(base::Is(big.error(), base::Code::kTooLarge)) << big.error().message();

  // A directory can be opened for reading on Linux, so this makes sure that loadConfig still
  // reports a failure for it. No particular message is asked for.
  ASSERT_EQ(mkdir(dir.Sub("d").c_str(), 0700), 0);
  EXPECT_FALSE(loadConfig(dir.Sub("d")).ok());
}

TEST(LoadConfig, SymlinkIsNotFollowed) {
  TempDir dir;
  WriteFile(dir.Sub("real.json"), R"({"tun_name": "a"})");
  // Loading the target directly first proves that its content is fine, so the failure below can
  // come only from the link.
  ASSERT_THAT(loadConfig(dir.Sub("real.json")), IsOk());
  std::filesystem::create_symlink(dir.Sub("real.json"), dir.Sub("c.json"));
  EXPECT_THAT(loadConfig(dir.Sub("c.json")), HasError("config file " + dir.Sub("c.json") + " must not be a symlink"));
  // A link higher up the path is the administrator's own layout.
  std::filesystem::create_directory_symlink(dir.path(), dir.Sub("via"));
  // Only the last component of the path is held to the no-symlink rule. Here "via" is a link to
  // the directory, but real.json itself is a regular file, so it loads.
  EXPECT_THAT(loadConfig(dir.Sub("via/real.json")), IsOk());
}

// The loader neither trims nor fills in defaults. " Open " comes back with its blanks and capital,
// which leaves it to validateTunMode to refuse it, and an empty socket path stays empty until
// normalizeOptions runs.
TEST(LoadConfig, ValuesAsWritten) {
  TempDir dir;
  WriteFile(dir.Sub("c.json"), R"({"tun_mode": " Open ", "socket_path": "", "tun_mtu": 0})");
  auto loaded = loadConfig(dir.Sub("c.json"));
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->TunMode, " Open ");
  EXPECT_EQ(loaded->SocketPath, "");
}

TEST(NormalizeOptions, FillsEmptyFieldsOnly) {
  Options empty = normalizeOptions(Options{});
  // Fields not set below are expected to stay empty. SplitTunnelCgroup is one of them: its default
  // is supplied by splitTunnelCgroup when the group is asked for, not by normalizeOptions.
  Options want;
  want.SocketPath = "/run/talvoro/talvorod.sock";
  want.AccessProtocol = "socks";
  want.LegacyBinary = "/usr/lib/kestova/runtime/talvoro-legacy";
  want.Tun2SocksMode = "disabled";
  want.StateDir = "/var/lib/talvoro";
  want.TunName = "talvoro0";
  want.TunMode = "disabled";
  want.TunAddress = "10.128.225.1/32";
  want.TunMTU = 1350;
  want.DNSMode = "resolvconf";
  want.DNSServers = "1.1.1.1,8.8.8.8";
  want.KillSwitchMode = "disabled";
  want.GatewayMode = "disabled";
  want.HostCommandTimeout = 30;
  EXPECT_EQ(empty, want);
  // An empty NetopsMode is left as it is and validateOptions later reads it as disabled, so code
  // that looks at a normalized record must allow for the empty string.
  EXPECT_EQ(empty.NetopsMode, "");
  EXPECT_EQ(empty.XrayBinary, "");

  // Set values, blanks included, are kept as they are.
  Options distinct = Distinct();
  // Distinct has a value of its own for each field that has a default, so normalizing it must
  // change nothing.
  EXPECT_EQ(normalizeOptions(distinct), distinct);
  Options blank;
  // A single blank is not empty. It is kept so that validation can report it, where trimming it
  // would quietly select the default.
  blank.TunMode = " ";
  blank.SocketPath = " ";
  EXPECT_EQ(normalizeOptions(blank).TunMode, " ");
  EXPECT_EQ(normalizeOptions(blank).SocketPath, " ");

  for (int mtu : {0, -5, -2147483647}) {
    Options o;
    o.TunMTU = mtu;
    EXPECT_EQ(normalizeOptions(o).TunMTU, 1350) << mtu;
  }
  // 1 is the smallest MTU that is kept. Whether a small value is usable is not decided here;
  // validateIPv6TunnelMTU, for one, refuses it later when IPv6 goes through the tunnel.
  Options small;
  small.TunMTU = 1;
  EXPECT_EQ(normalizeOptions(small).TunMTU, 1);
}

// These three checks do not trim or change case, so "Open" and " open" are as invalid as
// "enabled". The error repeats the input as given, and for an empty mode the message simply ends
// after the colon and blank.
TEST(ValidateModes, ExactValues) {
  for (const char* ok : {"disabled", "open"}) EXPECT_THAT(validateTunMode(ok), IsOk()) << ok;
  for (const char* bad : {"Open", " open", "", "enabled"}) {
    EXPECT_THAT(validateTunMode(bad), HasError(std::string("invalid TUN mode: ") + bad));
  }
  for (const char* ok : {"disabled", "external"}) EXPECT_THAT(validateTun2SocksMode(ok), IsOk()) << ok;
  for (const char* bad : {"External", "external ", "", "internal"}) {
    EXPECT_THAT(validateTun2SocksMode(bad), HasError(std::string("invalid tun2socks mode: ") + bad));
  }
  // The kill switch is the one mode of the three that may be empty, which is read as disabled. The
  // TUN and tun2socks modes refuse the empty string and so rely on normalizeOptions having run.
  for (const char* ok : {"", "disabled", "nft", "iptables"}) {
    EXPECT_THAT(validateKillSwitchMode(ok), IsOk()) << ok;
  }
  for (const char* bad : {"NFT", " nft", "ip6tables", "on"}) {
    EXPECT_THAT(validateKillSwitchMode(bad), HasError(std::string("invalid kill switch mode: ") + bad));
  }
}

// Matching ignores surrounding white space, including a newline, and letter case, but an error
// quotes the text untouched: " Http " is reported with its blanks and capital. A protocol of
// nothing but blanks counts as empty and passes.
TEST(ValidateAccessProtocol, TrimmedAndCaseInsensitive) {
  for (const char* ok : {"", "  ", "socks", "SOCKS5", " Vless ", "tcp", "UDP\n"}) {
    EXPECT_THAT(validateAccessProtocol(ok), IsOk()) << ok;
  }
  for (const char* bad : {"http", " Http ", "socks4", "wireguard"}) {
    EXPECT_THAT(validateAccessProtocol(bad), HasError(std::string("invalid access protocol: ") + bad));
  }
}

TEST(ValidateSplitTunnelOptions, ModeGroupAndKillSwitch) {
  struct Case {
    std::string mode, cgroup, killSwitch, error;  // error "": valid
  };
  // The rules apply in the order mode, group path, kill switch, and all but the first are skipped
  // when splitting is off. An empty group is valid because it stands for the default "talvoro".
  // "/talvoro" is refused for an empty component: splitting it at the slash leaves nothing before
  // the first one.
  const std::vector<Case> cases = {
      {"", "", "disabled", ""},
      {"disabled", "a/../b", "disabled", ""},  // nothing else is looked at when off
      {"exclude", "", "nft", ""},
      {"include", "talvoro/users.1", "iptables", ""},
      {"Exclude", "", "nft", "invalid split_tunnel: \"Exclude\" (want disabled, exclude or include)"},
      {"exclude", "", "disabled", "split_tunnel requires -kill-switch nft or -kill-switch iptables"},
      {"include", "a/../b", "nft",
       "invalid split_tunnel_cgroup: invalid cgroup path \"a/../b\": empty, \".\" or \"..\" component"},
      {"include", "/talvoro", "nft",
       "invalid split_tunnel_cgroup: invalid cgroup path \"/talvoro\": empty, \".\" or \"..\" component"},
      {"include", "tal voro", "nft", "invalid split_tunnel_cgroup: invalid cgroup path \"tal voro\": character ' '"},
  };
  for (const Case& c : cases) {
    // The three fields are set after normalizing, so an empty value from the table reaches the
    // validator as it is.
    Options o = normalizeOptions(Options{});
    o.SplitTunnel = c.mode;
    o.SplitTunnelCgroup = c.cgroup;
    o.KillSwitchMode = c.killSwitch;
    if (c.error.empty()) {
      EXPECT_THAT(validateSplitTunnelOptions(o), IsOk()) << c.mode << " " << c.cgroup;
    } else {
      EXPECT_THAT(validateSplitTunnelOptions(o), HasError(c.error)) << c.mode << " " << c.cgroup;
    }
  }
}

TEST(ValidateLockdownOptions, KillSwitchBackEndAndApplyMode) {
  struct Case {
    bool lockdown;
    std::string killSwitch, netops, error;  // error "": valid
  };
  // Both a kill switch back-end and netops mode "apply" are needed. "dry-run" is not enough, and
  // an empty netops mode counts as disabled. When both could be at fault, the kill switch is the
  // one that is checked first.
  const std::vector<Case> cases = {
      {false, "disabled", "", ""},  // nothing is looked at when off
      {true, "nft", "apply", ""},
      {true, "iptables", "apply", ""},
      {true, "disabled", "apply", "lockdown requires -kill-switch nft or -kill-switch iptables"},
      {true, "", "apply", "lockdown requires -kill-switch nft or -kill-switch iptables"},
      {true, "nft", "dry-run", "lockdown requires -netops apply"},
      {true, "iptables", "", "lockdown requires -netops apply"},
  };
  // Each row goes through validateLockdownOptions and validateOptions and must give the same
  // outcome. This ties the lockdown rule into the daemon's start-up check, so it would fail if the
  // rule existed but was not called there.
  for (const Case& c : cases) {
    Options o = normalizeOptions(Options{});
    o.Lockdown = c.lockdown;
    o.KillSwitchMode = c.killSwitch;
    o.NetopsMode = c.netops;
    if (c.error.empty()) {
      EXPECT_THAT(validateLockdownOptions(o), IsOk()) << c.killSwitch << " " << c.netops;
      EXPECT_THAT(validateOptions(o), IsOk()) << c.killSwitch << " " << c.netops;
    } else {
      EXPECT_THAT(validateLockdownOptions(o), HasError(c.error)) << c.killSwitch << " " << c.netops;
      EXPECT_THAT(validateOptions(o), HasError(c.error)) << c.killSwitch << " " << c.netops;
    }
  }
}

TEST(ParseIPv6Mode, BlockByDefaultOrTunnel) {
  // Writing the pairs with std::pair lets each text decay to const char*, so the three entries
  // have one type in spite of their different lengths, as the braced list requires.
  for (auto [text, want] : {std::pair{"", IPv6Mode::kBlock}, std::pair{"block", IPv6Mode::kBlock},
                            std::pair{"tunnel", IPv6Mode::kTunnel}}) {
    auto mode = parseIPv6Mode(text);
    ASSERT_THAT(mode, IsOk()) << text;
    EXPECT_EQ(*mode, want) << text;
  }
  for (const char* bad : {"Tunnel", " tunnel", "on", "dual"}) {
    EXPECT_THAT(parseIPv6Mode(bad), HasError(fmt::format("invalid ipv6: \"{}\" (want block or tunnel)", bad)))
        << bad;
    // The same bad text must also stop validateOptions. Only failure is asked for here, since the
    // exact wording was checked just above.
    Options o = normalizeOptions(Options{});
    o.IPv6 = bad;
    EXPECT_FALSE(validateOptions(o).ok()) << bad;
  }
}

TEST(ValidateIPv6TunnelMTU, TheTunDeviceMustCarryIPv6) {
  struct Case {
    const char* ipv6;
    int mtu;
    const char* error;  // nullptr: valid
  };
  // An MTU of 0 means that none is configured and passes, as the default of 1350 that replaces it
  // is above the limit. 1280 is the lowest configured value accepted and 1279 the first one
  // refused. With "block" or an empty mode the tunnel carries no IPv6, so even 576 is fine.
  for (const Case& c : std::vector<Case>{{"tunnel", 0, nullptr},
                                         {"tunnel", 1280, nullptr},
                                         {"tunnel", 1279, "ipv6 tunnel requires tun_mtu of at least 1280, not 1279"},
                                         {"tunnel", 576, "ipv6 tunnel requires tun_mtu of at least 1280, not 576"},
                                         {"block", 576, nullptr},
                                         {"", 576, nullptr}}) {
    Options o = normalizeOptions(Options{});
    o.IPv6 = c.ipv6;
    // Set after normalizing, because normalizeOptions would turn the 0 of the first row into 1350
    // and that case would no longer be tested.
    o.TunMTU = c.mtu;
    SCOPED_TRACE(fmt::format("{} {}", c.ipv6, c.mtu));
    if (c.error == nullptr) {
      EXPECT_THAT(validateIPv6TunnelMTU(o), IsOk());
      EXPECT_THAT(validateOptions(o), IsOk());
    } else {
      EXPECT_THAT(validateIPv6TunnelMTU(o), HasError(c.error));
      EXPECT_THAT(validateOptions(o), HasError(c.error));
    }
  }
}

// White space is removed only at the ends and the whole word must match, so "t cp" and "tcp6" are
// not legacy protocols. An empty protocol is not one either.
TEST(IsLegacyAccessProtocol, TcpAndUdpOnly) {
  for (const char* yes : {"tcp", "udp", " TCP ", "Udp\t"}) EXPECT_TRUE(isLegacyAccessProtocol(yes)) << yes;
  for (const char* no : {"", "socks", "socks5", "vless", "tcp6", "t cp"}) {
    EXPECT_FALSE(isLegacyAccessProtocol(no)) << no;
  }
}

// A complete, valid router configuration that each case below breaks once.
Options Router() {
  // Normalizing first supplies the tunnel's name and the other defaults, and the fields below then
  // replace what router mode does not accept.
  Options o = normalizeOptions(Options{});
  o.GatewayMode = "router";
  o.TunMode = "open";
  o.Tun2SocksMode = "external";
  o.NetopsMode = "apply";
  o.KillSwitchMode = "nft";
  o.GatewayLANInterface = "br-lan";
  o.GatewayLANCIDR = "192.168.1.0/24";
  o.GatewayDNSListen = "192.168.1.1:53";
  // Replaces the default "resolvconf", which is refused together with the DNS listen address set
  // above.
  o.DNSMode = "disabled";
  return o;
}

// These two take the expected text from the parsers themselves, so the tables check how an error
// is wrapped without copying the parsers' wording.
std::string PrefixError(const std::string& text) { return base::ErrorText(base::ParsePrefix(text)); }
std::string SplitError(const std::string& text) { return base::ErrorText(base::SplitHostPort(text)); }

TEST(ValidateGatewayOptions, AcceptedConfigurations) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
  };
  const Case cases[] = {
      {"disabled ignores the rest",
       [](Options& o) {
         o = Options{};
         o.GatewayMode = "disabled";
       }},
      {"empty mode",
       [](Options& o) {
         o = Options{};
         o.GatewayMode = "";
         o.TunMode = "bogus";
       }},
      {"blank disabled",
       [](Options& o) {
         o = Options{};
         o.GatewayMode = " DISABLED ";
       }},
      {"complete router", [](Options&) {}},
      {"router with blanks and capitals", [](Options& o) { o.GatewayMode = " Router "; }},
      {"dry-run", [](Options& o) { o.NetopsMode = "dry-run"; }},
      {"iptables", [](Options& o) { o.KillSwitchMode = "iptables"; }},
      {"trimmed LAN fields",
       [](Options& o) {
         o.GatewayLANInterface = " br-lan ";
         o.GatewayLANCIDR = " 192.168.1.0/24 ";
         o.GatewayDNSListen = " 192.168.1.1:53 ";
       }},
      {"LAN prefix with host bits", [](Options& o) { o.GatewayLANCIDR = "192.168.1.77/24"; }},
      {"no DNS listen, resolvconf allowed",
       [](Options& o) {
         // A blank listen address counts as not set, so there is no DNS proxy to clash with
         // resolvconf.
         o.GatewayDNSListen = " ";
         o.DNSMode = "resolvconf";
       }},
      {"loopback DNS listen", [](Options& o) { o.GatewayDNSListen = "127.0.0.1:53"; }},
      {"other loopback DNS listen", [](Options& o) { o.GatewayDNSListen = "127.8.9.10:5353"; }},
      {"resolvectl", [](Options& o) { o.DNSMode = " ResolveCtl "; }},
      {"auto, held to the rule when it has chosen", [](Options& o) { o.DNSMode = " Auto "; }},
      {"edge of LAN", [](Options& o) { o.GatewayDNSListen = "192.168.1.255:53"; }},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one change from leaking into the next.
    Options o = Router();
    c.change(o);
    EXPECT_THAT(validateGatewayOptions(o), IsOk()) << c.name;
  }
}

TEST(ValidateGatewayOptions, RulesInOrder) {
  struct Case {
    std::function<void(Options&)> change;
    std::string error;
  };
  // Many cases break two rules at once and expect the error of the earlier one, which fixes the
  // order: gateway mode, TUN, tun2socks, netops, kill switch, LAN interface, LAN prefix, DNS
  // listen address, DNS mode. Swapping two checks would show up here even though each still works
  // alone.
  const Case cases[] = {
      {[](Options& o) { o.GatewayMode = "bridge"; }, "invalid gateway mode: bridge"},
      {[](Options& o) {
         // The mode is trimmed and lower-cased for matching only. The error quotes the original,
         // hence the two blanks before "Bridge" in the expected text.
         o.GatewayMode = " Bridge ";
         o.TunMode = "x";
       },
       "invalid gateway mode:  Bridge "},
      {[](Options& o) {
         o.TunMode = "disabled";
         o.Tun2SocksMode = "disabled";
       },
       "gateway router mode requires tun_mode=open"},
      {[](Options& o) { o.TunMode = "Open"; }, "gateway router mode requires tun_mode=open"},
      {[](Options& o) {
         o.Tun2SocksMode = "disabled";
         o.NetopsMode = "";
       },
       "gateway router mode requires tun2socks_mode=external"},
      {[](Options& o) {
         // "Apply" is refused as an unknown netops mode, while the empty mode in the next case is
         // a known one that is not enough for a router. The two give different errors.
         o.NetopsMode = "Apply";
         o.KillSwitchMode = "";
       },
       "invalid netops mode: Apply"},
      {[](Options& o) {
         o.NetopsMode = "";
         o.KillSwitchMode = "";
       },
       "gateway router mode requires netops_mode=apply or dry-run"},
      {[](Options& o) { o.NetopsMode = "disabled"; }, "gateway router mode requires netops_mode=apply or dry-run"},
      {[](Options& o) {
         o.KillSwitchMode = "disabled";
         o.GatewayLANInterface = "";
       },
       "gateway router mode requires kill_switch_mode=nft or iptables"},
      {[](Options& o) { o.KillSwitchMode = "NFT"; }, "gateway router mode requires kill_switch_mode=nft or iptables"},
      {[](Options& o) {
         o.GatewayLANInterface = " \t";
         o.GatewayLANCIDR = "";
       },
       "gateway router mode requires gateway_lan_interface"},
      {[](Options& o) {
         // The name is trimmed before it is compared, and it also equals the TUN name here, so the
         // loopback rule must come before the rule that the two names differ.
         o.GatewayLANInterface = " lo ";
         o.TunName = "lo";
       },
       "gateway_lan_interface must not be loopback"},
      {[](Options& o) {
         o.GatewayLANInterface = "talvoro0";
         o.GatewayLANCIDR = "x";
       },
       "gateway_lan_interface must differ from tun_name"},
      {[](Options& o) {
         // The blanks are on opposite sides, so the two names match only if both are trimmed.
         o.GatewayLANInterface = " tun9";
         o.TunName = "tun9 ";
       },
       "gateway_lan_interface must differ from tun_name"},
      {[](Options& o) { o.GatewayLANCIDR = ""; }, "invalid gateway_lan_cidr: " + PrefixError("")},
      {[](Options& o) {
         o.GatewayLANCIDR = "192.168.1.0";
         o.GatewayDNSListen = "x";
       },
       "invalid gateway_lan_cidr: " + PrefixError("192.168.1.0")},
      {[](Options& o) { o.GatewayLANCIDR = "192.168.1.0/33"; },
       "invalid gateway_lan_cidr: " + PrefixError("192.168.1.0/33")},
      {[](Options& o) {
         o.GatewayLANCIDR = "fd00:1::/64";
         o.GatewayDNSListen = "x";
       },
       "gateway_lan_cidr must be IPv4: fd00:1::/64"},
      {[](Options& o) { o.GatewayLANCIDR = "::ffff:192.168.1.0/120"; },
       "gateway_lan_cidr must be IPv4: ::ffff:192.168.1.0/120"},
      {[](Options& o) {
         o.GatewayDNSListen = "192.168.1.1";
         o.DNSMode = "bogus";
       },
       "invalid gateway_dns_listen: " + SplitError("192.168.1.1")},
      {[](Options& o) { o.GatewayDNSListen = "::1:53"; }, "invalid gateway_dns_listen: " + SplitError("::1:53")},
      {[](Options& o) {
         // The unspecified address is refused although it is valid IPv4: the proxy has to bind one
         // particular address on the LAN or loopback, not all interfaces.
         o.GatewayDNSListen = "0.0.0.0:53";
         o.DNSMode = "bogus";
       },
       "gateway_dns_listen must bind an IPv4 address: 0.0.0.0"},
      {[](Options& o) { o.GatewayDNSListen = "[::1]:53"; }, "gateway_dns_listen must bind an IPv4 address: ::1"},
      {[](Options& o) { o.GatewayDNSListen = "[::ffff:192.168.1.1]:53"; },
       "gateway_dns_listen must bind an IPv4 address: ::ffff:192.168.1.1"},
      {[](Options& o) { o.GatewayDNSListen = "router.lan:53"; },
       "gateway_dns_listen must bind an IPv4 address: router.lan"},
      {[](Options& o) { o.GatewayDNSListen = ":53"; }, "gateway_dns_listen must bind an IPv4 address: "},
      {[](Options& o) {
         o.GatewayDNSListen = "192.168.2.1:53";
         o.DNSMode = "bogus";
       },
       "gateway_dns_listen must be inside gateway_lan_cidr: 192.168.2.1 not in 192.168.1.0/24"},
      {[](Options& o) {
         o.GatewayLANCIDR = "10.1.2.3/16";
         o.GatewayDNSListen = "10.2.0.1:53";
       },
       "gateway_dns_listen must be inside gateway_lan_cidr: 10.2.0.1 not in 10.1.0.0/16"},
      {[](Options& o) { o.DNSMode = "bogus"; }, base::ErrorText(netops::ParseDNSMode("bogus"))},
      {[](Options& o) { o.DNSMode = "resolvconf"; },
       "gateway_dns_listen cannot be combined with dns_mode=resolvconf; use dns_mode=disabled for router DNS proxy"},
      {[](Options& o) { o.DNSMode = " ResolvConf "; },
       "gateway_dns_listen cannot be combined with dns_mode=resolvconf; use dns_mode=disabled for router DNS proxy"},
      {[](Options& o) { o.DNSMode = ""; },
       "gateway_dns_listen cannot be combined with dns_mode=resolvconf; use dns_mode=disabled for router DNS proxy"},
  };
  // The cases have no names, so the index in the failure output is what identifies them.
  for (size_t i = 0; i < std::size(cases); ++i) {
    Options o = Router();
    cases[i].change(o);
    EXPECT_THAT(validateGatewayOptions(o), HasError(cases[i].error)) << "case " << i;
  }
  // The wrapped parse errors are the address parser's own.
  EXPECT_NE(PrefixError("192.168.1.0"), "");
  EXPECT_NE(SplitError("192.168.1.1"), "");
}

TEST(ValidateOptions, StepsInOrder) {
  // Each step's failure masks the later ones; fixing it reveals the next.
  Options o = normalizeOptions(Options{});
  o.TunMode = "Open";
  o.Tun2SocksMode = "on";
  o.KillSwitchMode = "pf";
  o.GatewayMode = "bridge";
  o.AccessProtocol = "http";
  o.DNSMode = "systemd";
  o.NetopsMode = "commit";
  EXPECT_THAT(validateOptions(o), HasError("invalid TUN mode: Open"));
  o.TunMode = "open";
  EXPECT_THAT(validateOptions(o), HasError("invalid tun2socks mode: on"));
  o.Tun2SocksMode = "external";
  EXPECT_THAT(validateOptions(o), HasError("invalid kill switch mode: pf"));
  o.KillSwitchMode = "nft";
  EXPECT_THAT(validateOptions(o), HasError("invalid gateway mode: bridge"));
  o.GatewayMode = "disabled";
  EXPECT_THAT(validateOptions(o), HasError("invalid access protocol: http"));
  // The capitals are deliberate: the access protocol step ignores case, so this value passes and
  // the DNS step is reached.
  o.AccessProtocol = "SOCKS5";
  EXPECT_THAT(
      validateOptions(o),
      HasError(R"(unsupported DNS mode "systemd"; expected "resolvconf", "resolvectl", "disabled", or "auto")"));
  o.DNSMode = "resolvectl";
  EXPECT_THAT(validateOptions(o), HasError("invalid netops mode: commit"));
  o.NetopsMode = "dry-run";
  // On success the result carries the parsed netops mode, so the caller does not have to parse the
  // text a second time.
  auto mode = validateOptions(o);
  ASSERT_THAT(mode, IsOk());
  EXPECT_EQ(*mode, netops::Mode::kDryRun);
}

// The untouched defaults have to start the daemon without any configuration. Their netops mode is
// empty and comes back as kDisabled, so by default the host's network is left alone.
TEST(ValidateOptions, DefaultsAreValid) {
  auto mode = validateOptions(normalizeOptions(Options{}));
  ASSERT_THAT(mode, IsOk());
  EXPECT_EQ(*mode, netops::Mode::kDisabled);
  auto router = validateOptions(Router());
  ASSERT_THAT(router, IsOk());
  EXPECT_EQ(*router, netops::Mode::kApply);
}

TEST(ValidateOptions, GatewayRouterOnDefaultsNeedsMore) {
  Options o = normalizeOptions(Options{});
  // The blanks and the capital do not hide the router mode: it is recognized, and the default TUN
  // mode "disabled" then fails the first of its requirements.
  o.GatewayMode = " Router ";
  EXPECT_THAT(validateOptions(o), HasError("gateway router mode requires tun_mode=open"));
}

// The built program: exit statuses and the version switch.
struct ProgramRun {
  // Stays -1 until the shell has run, so a run that was not filled in cannot pass for a successful
  // exit with status 0.
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps the text in single quotes, inside which the shell interprets nothing. A single quote
// cannot appear there, so it is written by closing the quotes, adding an escaped quote and opening
// them again: it's becomes 'it'\''s'. An empty argument becomes '' and is still passed as an
// argument.
std::string ShellQuote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs the program through the shell with both output streams sent to files, which are read back
// before the temporary directory goes out of scope. There is no time limit here, so the arguments
// should be ones that make the program exit by itself; options that start the daemon would keep
// the test waiting.
ProgramRun RunTalvorod(const std::vector<std::string>& args) {
  TempDir dir;
  std::string command = ShellQuote(::talvoro::testing::BuildPath("src/cmd/talvorod/talvorod"));
  for (const auto& arg : args) command += " " + ShellQuote(arg);
  // The redirections are added after the arguments and left unquoted, as the shell has to
  // interpret them; only the file names are quoted. Input comes from /dev/null so that the program
  // cannot wait on the terminal.
  command += " </dev/null >" + ShellQuote(dir.Sub("out")) + " 2>" + ShellQuote(dir.Sub("err"));
  ProgramRun run;
  run.status = ::talvoro::testing::Shell(command);
  run.out = ::talvoro::testing::ReadFile(dir.Sub("out"));
  run.err = ::talvoro::testing::ReadFile(dir.Sub("err"));
  return run;
}

const std::string kVersionLine = std::string("Kestova Linux Client daemon ") + TALVORO_VERSION + "\n";

TEST(TalvorodProgram, VersionIgnoresOtherOptions) {
  // The version switch wins over -doctor, in either order, and over option values that validation
  // would refuse, such as "Open". These values are still well-formed flags; a command line that
  // cannot be parsed fails before the switch is looked at.
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"--version"},
      {"-version=true"},
      {"-version", "-tun-mode", "Open", "-netops", "bogus", "-gateway-mode", "bridge"},
      {"-tun-mode", "Open", "-version"},
      {"-version", "-doctor"},
      {"-doctor", "-version", "-kill-switch", "pf"},
  };
  for (const auto& args : cases) {
    ProgramRun run = RunTalvorod(args);
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(args) << run.err;
    EXPECT_EQ(run.out, kVersionLine) << ::testing::PrintToString(args);
    EXPECT_EQ(run.err, "") << ::testing::PrintToString(args);
  }
}

// Without lockdown the early-boot guard has nothing to do, and does nothing.
TEST(TalvorodProgram, EarlyBootGuardWithoutLockdownAppliesNothing) {
  TempDir dir;
  // The state directory lies inside the temporary one, so the check at the end can tell whether
  // the run left anything there and the host's own state is not touched.
  ProgramRun run = RunTalvorod({"-early-boot-guard", "-state-dir", dir.Sub("state"), "-netops", "apply"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "talvorod: lockdown is off: nothing to apply\n");
  EXPECT_EQ(run.err, "");
  // A missing lock file shows that the program finished without taking hold of the state
  // directory.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("state/talvorod.lock")));
}

TEST(TalvorodProgram, UsageErrorsExitTwo) {
  TempDir dir;
  WriteFile(dir.Sub("extra.json"), R"({"tunname": "a"})");
  struct Case {
    std::vector<std::string> args;
    std::string last_line;
  };
  // Parse errors, unreadable configuration and refused option values all end with status 2, and so
  // does -help. The rows with -version show that parsing and loading come before the version
  // switch, and the -doctor and -early-boot-guard rows show that validation comes before those two
  // do their work.
  const Case cases[] = {
      {{"-bogus"}, "talvorod: flag provided but not defined: -bogus\n"},
      {{"-tun-mtu", "abc", "-version"}, "talvorod: invalid value \"abc\" for flag -tun-mtu: parse error\n"},
      {{"-help"}, "talvorod: flag: help requested\n"},
      // A file that fails to load stops the program even with -version.
      {{"-config", dir.Sub("extra.json"), "-version"}, "talvorod: json: unknown field \"tunname\"\n"},
      {{"-tun-mode", "Open"}, "talvorod: invalid TUN mode: Open\n"},
      {{"-doctor", "-netops", "bogus"}, "talvorod: invalid netops mode: bogus\n"},
      {{"-gateway-mode", " Router "}, "talvorod: gateway router mode requires tun_mode=open\n"},
      {{"-early-boot-guard", "-lockdown", "-netops", "apply"},
       "talvorod: lockdown requires -kill-switch nft or -kill-switch iptables\n"},
  };
  for (const auto& c : cases) {
    ProgramRun run = RunTalvorod(c.args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(c.args) << run.err;
    EXPECT_EQ(run.out, "") << ::testing::PrintToString(c.args);
    // Has to stop the test on failure: with output shorter than the expected line, the unsigned
    // subtraction below would wrap around and substr would throw.
    ASSERT_GE(run.err.size(), c.last_line.size()) << run.err;
    // Only the end of the output is compared, because flag errors print the usage listing before
    // this last line.
    EXPECT_EQ(run.err.substr(run.err.size() - c.last_line.size()), c.last_line) << run.err;
  }
  // Flag errors come with the usage listing first.
  ProgramRun run = RunTalvorod({"-bogus"});
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix. The message thus appears twice in the output, bare before the listing and again after
  // it with the program's name in front.
  EXPECT_EQ(run.err.rfind("flag provided but not defined: -bogus\nUsage of talvorod:\n", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("  -xray string\n    \tXray binary path\n"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace talvoro::daemon
