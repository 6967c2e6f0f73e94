#!/bin/sh
# The OpenWrt procd service: which uci options become which daemon flags,
# and that the shipped router configuration is one the daemon accepts.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/openwrt_stubs.sh"

init="$packaging_src/openwrt/talvorod.init"
shipped="$packaging_src/openwrt/talvorod.config"

# start_with CONFIG: runs the init script's start_service on that uci file
# in a subshell; prints the instance count, then the command line.
start_with() {
  (
    uci_file=$1
    # shellcheck source=../openwrt/talvorod.init
    . "$init"
    start_service
    echo "$procd_instances"
    printf '%s\n' "$procd_command"
  )
}

# The shipped configuration is disabled until the administrator enables it.
expect_eq "shipped configuration starts nothing" "$(start_with "$shipped" | head -n 1)" 0

sed "s/option enabled '0'/option enabled '1'/" "$shipped" >"$scratch/router"
got=$(start_with "$scratch/router")
want="1
/usr/sbin/talvorod
-tun-mode=open
-tun2socks-mode=external
-netops=apply
-kill-switch=nft
-dns-mode=disabled
-gateway-mode=router
-gateway-lan=br-lan
-gateway-lan-cidr=192.168.1.0/24
-gateway-dns-listen=192.168.1.1:53
-gateway-boot-fail-closed=true"
expect_eq "enabled router configuration" "$got" "$want"

# The daemon accepts those flags: it validates them and runs its doctor
# (status 1 when a program or the LAN interface is missing here; 2 would
# be a refused option). The gateway rules need the LAN to exist as a name
# only.
args=$(printf '%s\n' "$got" | sed -n '3,$p')
# shellcheck disable=SC2086 # one flag per line, none holds a blank
"$talvorod" $args -state-dir "$scratch/state" -doctor >"$scratch/out" 2>&1
status=$?
checks=$((checks + 1))
[ "$status" = 0 ] || [ "$status" = 1 ] || fail "daemon refused the router flags (status $status): $(cat "$scratch/out")"

# Every other option, values with blanks and leading dashes kept whole,
# a boolean switched off explicitly, and empty options left out.
cat >"$scratch/all" <<'UCI'
config talvorod 'main'
	option enabled 'yes'
	option config_file '/etc/talvoro/talvorod.json'
	option socket_group 'talvoro'
	option state_dir '/tmp/talvoro state'
	option access_url "https://adapter.example/v1"
	option access_protocol vless
	option xray '-xray-at-dash'
	option tun2socks ''
	option boot_fail_closed '0'
UCI
want="1
/usr/sbin/talvorod
-config=/etc/talvoro/talvorod.json
-socket-group=talvoro
-state-dir=/tmp/talvoro state
-access-url=https://adapter.example/v1
-access-protocol=vless
-xray=-xray-at-dash
-gateway-boot-fail-closed=false"
expect_eq "every option" "$(start_with "$scratch/all")" "$want"

printf "config talvorod 'main'\n\toption enabled '1'\n" >"$scratch/bare"
expect_eq "enabled with nothing else runs the daemon's defaults" "$(start_with "$scratch/bare")" "1
/usr/sbin/talvorod"

finish
