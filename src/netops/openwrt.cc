// OpenWrt fw4, DNS redirect and dnsmasq steps as sh commands.
//
// The scripts run under "set -eu" and quote every parameter. Stored values
// are written with printf '%s' or by redirecting a tool's output and read
// back with `read -r`, so no value is ever evaluated as shell input.
#include "netops/openwrt.h"

#include <utility>

#include "base/strings.h"
#include "netops/plan_helpers.h"

namespace talvoro::netops {

namespace {

// Steps shared by the fw4 apply and cleanup scripts; "$chain" is set
// before them. No table inet fw4: nothing to do. Every rule of fw4's
// forward chain that jumps to our chain is deleted by its handle, then the
// chain itself is flushed and deleted.
constexpr std::string_view kFW4CleanupSteps = R"(
nft list table inet fw4 >/dev/null 2>&1 || exit 0
rules=$(nft -a list chain inet fw4 forward 2>/dev/null) || rules=
printf '%s\n' "$rules" | while IFS= read -r line; do
  case $line in
    *"jump $chain "*|*"jump $chain")
      handle=${line##*"# handle "}
      case $handle in
        ''|*[!0-9]*) ;;
        *) nft delete rule inet fw4 forward handle "$handle" >/dev/null 2>&1 || true ;;
      esac
      ;;
  esac
done
nft flush chain inet fw4 "$chain" >/dev/null 2>&1 || true
nft delete chain inet fw4 "$chain" >/dev/null 2>&1 || true
)";

constexpr std::string_view kFW4ApplyHead = R"(set -eu
lan=$1
tun=$2
cidr=$3
chain=$4
)";

constexpr std::string_view kFW4ApplyTail = R"(nft add chain inet fw4 "$chain"
nft add rule inet fw4 "$chain" iifname "$lan" ip saddr "$cidr" oifname "$tun" accept
nft add rule inet fw4 "$chain" iifname "$tun" ip daddr "$cidr" oifname "$lan" accept
nft insert rule inet fw4 forward jump "$chain"
)";

constexpr std::string_view kFW4CleanupHead = R"(set -eu
chain=$1
)";

constexpr std::string_view kDNSRedirectScript = R"(set -eu
table=$1
lan=$2
cidr=$3
command -v uci >/dev/null 2>&1 || exit 0
[ -x /etc/init.d/dnsmasq ] || exit 0
nft add chain inet "$table" dns_prerouting '{ type nat hook prerouting priority -105 ; policy accept ; }'
for proto in udp tcp; do
  nft add rule inet "$table" dns_prerouting iifname "$lan" ip saddr "$cidr" "$proto" dport 53 counter redirect to :53
done
)";

// Backs up the dnsmasq settings once, then sets the servers given after the
// state directory and restarts dnsmasq (reload when the restart fails).
// The saved files are flushed to the disk before "backed_up" is written,
// and "backed_up" before anything changes: an interrupted backup is taken
// again, and the settings are committed to flash only once a power loss
// can no longer leave a backup that is marked complete but is not.
constexpr std::string_view kDNSMasqApplyScript = R"(set -eu
state=$1
shift
command -v uci >/dev/null 2>&1 || exit 0
[ -x /etc/init.d/dnsmasq ] || exit 0
flush() { sync -- "$@" 2>/dev/null || sync; }
mkdir -p -- "$state"
if [ ! -e "$state/backed_up" ]; then
  if uci -q get 'dhcp.@dnsmasq[0].noresolv' >"$state/noresolv.value"; then
    rm -f -- "$state/noresolv.missing"
    saved=$state/noresolv.value
  else
    : >"$state/noresolv.missing"
    rm -f -- "$state/noresolv.value"
    saved=$state/noresolv.missing
  fi
  nl='
'
  uci -q -d "$nl" get 'dhcp.@dnsmasq[0].server' >"$state/server.values" || : >"$state/server.values"
  flush "$saved" "$state/server.values" "$state"
  : >"$state/backed_up"
  flush "$state/backed_up" "$state"
fi
uci -q delete 'dhcp.@dnsmasq[0].server' || true
uci set 'dhcp.@dnsmasq[0].noresolv=1'
for server in "$@"; do
  [ -n "$server" ] || continue
  uci add_list "dhcp.@dnsmasq[0].server=$server"
done
uci commit dhcp
/etc/init.d/dnsmasq restart >/dev/null 2>&1 || /etc/init.d/dnsmasq reload >/dev/null 2>&1
)";

// Puts the backed-up settings back and removes the state directory. A
// backup marked complete must hold the noresolv setting (a value, which uci
// always ends with a newline, or the marker that it was unset) and the
// server list (empty, or whole lines); one that does not is refused before
// anything changes, so a cut-short backup never empties the settings. A
// "server.list" of an older release holds lines like
//   dhcp.cfg01411c.server='1.1.1.1' '8.8.8.8'
// and is converted by plain text splitting, never evaluated.
constexpr std::string_view kDNSMasqRestoreScript = R"(set -eu
state=$1
command -v uci >/dev/null 2>&1 || exit 0
[ -x /etc/init.d/dnsmasq ] || exit 0
[ -e "$state/backed_up" ] || exit 0
refuse() {
  printf 'dnsmasq backup in %s %s; dnsmasq settings left unchanged\n' "$state" "$1" >&2
  exit 1
}
whole_lines() {
  [ -s "$1" ] || return 0
  last=$(tail -c 1 -- "$1")
  [ -z "$last" ]
}
if [ ! -e "$state/noresolv.missing" ]; then
  [ -f "$state/noresolv.value" ] || refuse 'has no noresolv value'
  [ -s "$state/noresolv.value" ] && whole_lines "$state/noresolv.value" ||
    refuse 'has an empty or cut short noresolv value'
fi
if [ -e "$state/server.values" ]; then
  [ -f "$state/server.values" ] && whole_lines "$state/server.values" ||
    refuse 'has a cut short server list'
elif [ ! -e "$state/server.list" ]; then
  refuse 'has no server list'
fi
uci -q delete 'dhcp.@dnsmasq[0].server' || true
if [ ! -e "$state/server.values" ] && [ -e "$state/server.list" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      *"server='"*"'") ;;
      *) continue ;;
    esac
    rest=${line#*"server='"}
    rest=${rest%"'"}
    while :; do
      case $rest in
        *"' '"*)
          printf '%s\n' "${rest%%"' '"*}"
          rest=${rest#*"' '"}
          ;;
        *)
          printf '%s\n' "$rest"
          break
          ;;
      esac
    done
  done <"$state/server.list" >"$state/server.values.tmp"
  mv -f -- "$state/server.values.tmp" "$state/server.values"
fi
if [ -e "$state/server.values" ]; then
  while IFS= read -r server || [ -n "$server" ]; do
    [ -n "$server" ] || continue
    uci add_list "dhcp.@dnsmasq[0].server=$server"
  done <"$state/server.values"
fi
if [ -e "$state/noresolv.missing" ]; then
  uci -q delete 'dhcp.@dnsmasq[0].noresolv' || true
elif [ -e "$state/noresolv.value" ]; then
  value=$(cat -- "$state/noresolv.value")
  uci set "dhcp.@dnsmasq[0].noresolv=$value"
fi
uci commit dhcp
/etc/init.d/dnsmasq restart >/dev/null 2>&1 || /etc/init.d/dnsmasq reload >/dev/null 2>&1
rm -rf -- "$state"
)";

bool isIPv4Loopback(const base::IPAddr& addr) { return addr.Is4() && addr.IsLoopback(); }

}  // namespace

Command openWrtFW4GatewayApplyCommand(std::string_view lan, std::string_view tun, const base::IPPrefix& prefix,
                                      std::string_view chain) {
  std::string script = std::string(kFW4ApplyHead) + std::string(kFW4CleanupSteps) + std::string(kFW4ApplyTail);
  return shCommand(script, {std::string(lan), std::string(tun), prefix.String(), std::string(chain)});
}

Command openWrtFW4GatewayRollbackCommand(std::string_view chain) {
  std::string script = std::string(kFW4CleanupHead) + std::string(kFW4CleanupSteps);
  return shCommand(script, {std::string(chain)});
}

Command openWrtDNSRedirectCommand(std::string_view table, std::string_view lan, const base::IPPrefix& prefix) {
  return shCommand(kDNSRedirectScript, {std::string(table), std::string(lan), prefix.String()});
}

base::Result<DNSMasqCommands> OpenWrtDNSMasqServerCommands(const std::vector<std::string>& servers,
                                                           std::string_view stateDir) {
  std::vector<std::string> kept;
  for (const std::string& server : servers) {
    std::string_view trimmed = base::TrimSpace(server);
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  if (kept.empty()) return DNSMasqCommands{};
  std::string state(base::TrimSpace(stateDir));
  if (state.empty()) return base::Error("dnsmasq state directory is required");
  std::vector<std::string> applyParams{state};
  applyParams.insert(applyParams.end(), kept.begin(), kept.end());
  DNSMasqCommands commands;
  commands.Apply.push_back(shCommand(kDNSMasqApplyScript, std::move(applyParams)));
  commands.Rollback.push_back(shCommand(kDNSMasqRestoreScript, {state}));
  return commands;
}

base::Result<DNSMasqCommands> OpenWrtDNSMasqCommands(std::string_view listen, std::string_view stateDir) {
  std::string_view trimmed = base::TrimSpace(listen);
  if (trimmed.empty()) return DNSMasqCommands{};
  auto hostPort = base::SplitHostPort(trimmed);
  if (!hostPort.ok()) return base::Wrap(hostPort.error(), "invalid DNS proxy listen address");
  auto host = base::ParseAddr(hostPort->host);
  if (!host.ok()) return base::Wrap(host.error(), "invalid DNS proxy listen host");
  if (!isIPv4Loopback(*host)) return DNSMasqCommands{};
  auto port = base::ParsePort(hostPort->port);
  if (!port.ok()) return base::Errorf("invalid DNS proxy listen port: {}", hostPort->port);
  return OpenWrtDNSMasqServerCommands({host->String() + "#" + std::to_string(*port)}, stateDir);
}

}  // namespace talvoro::netops
