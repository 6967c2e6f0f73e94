#!/bin/sh
# The systemd units and split tunneling's drop-in, as cmake --install lays
# them out: the early-boot unit runs talvorod -early-boot-guard once, before
# the network and without the default dependencies, and the service comes
# after it; the unit keeps the cgroup hierarchy read-only, the drop-in opens
# only the daemon's own group (the default split_tunnel_cgroup) and the
# root's cgroup.procs, the daemon's doctor and talvorod(8) name the drop-in
# where the package puts it, and systemd-analyze verify accepts the unit
# alone, with the drop-in, and with the drop-in's lines for hybrid hosts.
set -u
. "$(dirname "$0")/lib.sh"

installed="$scratch/installed/usr"
checks=$((checks + 1))
cmake --install "$TALVORO_BUILD_DIR" --prefix "$installed" >"$scratch/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$scratch/install.log")"
unit="$installed/lib/systemd/system/talvorod.service"
dropin="$installed/share/kestova/split-tunnel.conf"
checks=$((checks + 1))
cmp -s "$dropin" "$packaging_src/systemd/split-tunnel.conf" || fail "the drop-in is not installed as $dropin"
expect_match "the unit keeps the cgroup hierarchy read-only" "$(cat "$unit")" "^ProtectControlGroups=yes$"

# The drop-in's group is the daemon's default, and nothing else of the
# hierarchy becomes writable.
group=$("$talvorod" -h 2>&1 | sed -n '/^  -split-tunnel-cgroup /{n;s/.*(default "\{0,1\}\([^")]*\)"\{0,1\})$/\1/p;}')
expect_eq "the daemon's default group" "$group" "talvoro"
settings=$(sed -n '/^[A-Za-z]/p' "$dropin")
expect_eq "the drop-in's settings" "$settings" "ExecStartPre=-+/bin/mkdir -p /sys/fs/cgroup/$group
ReadWritePaths=-/sys/fs/cgroup/$group -/sys/fs/cgroup/cgroup.procs"
hybrid=$(sed -n 's/^#\(ExecStartPre=\|BindReadOnlyPaths=\|BindPaths=\)/\1/p' "$dropin")
expect_eq "the drop-in's lines for hybrid hosts" "$hybrid" "ExecStartPre=-+/bin/mkdir -p /sys/fs/cgroup/unified/$group
BindReadOnlyPaths=/sys/fs/cgroup/unified:/sys/fs/cgroup
BindPaths=/sys/fs/cgroup/unified/$group:/sys/fs/cgroup/$group /sys/fs/cgroup/unified/cgroup.procs:/sys/fs/cgroup/cgroup.procs"

# Where the Debian package puts it is what the doctor and the page name.
packaged=/usr/share/kestova/split-tunnel.conf
checks=$((checks + 1))
grep -aqF "$packaged" "$talvorod" || fail "talvorod does not name the drop-in $packaged"
page=$(groff -man -Tascii -rLL=400n -rHY=0 -P-c -P-b -P-o -P-u "$packaging_bin/man/talvorod.8" 2>/dev/null)
expect_match "talvorod(8) names the drop-in" "$page" "$packaged"
expect_match "talvorod(8) says where it is enabled" "$page" "/etc/systemd/system/talvorod.service.d/split-tunnel.conf"

# verify_units DROPIN-TEXT: systemd-analyze verify on the installed unit
# with DROPIN-TEXT as its drop-in (none when empty); prints what it says
# about the unit or the drop-in and returns its status.
verify_units() {
  units="$scratch/units"
  rm -rf "$units"
  mkdir -p "$units"
  cp "$unit" "$units/talvorod.service"
  if [ -n "$1" ]; then
    mkdir -p "$units/talvorod.service.d"
    printf '%s\n' "$1" >"$units/talvorod.service.d/split-tunnel.conf"
  fi
  status=0
  systemd-analyze verify --man=no "$units/talvorod.service" >"$scratch/verify.log" 2>&1 || status=$?
  grep -F -e "$units" -e "talvorod.service" "$scratch/verify.log"
  return $status
}

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed; the unit and the drop-in are not verified"
elif ! printf '[Service]\nExecStart=/bin/true\n' >"$scratch/probe.service" ||
  ! systemd-analyze verify --man=no "$scratch/probe.service" >"$scratch/probe.log" 2>&1; then
  echo "systemd-analyze verify cannot run here ($(head -n 1 "$scratch/probe.log")); the unit and the drop-in are not verified"
else
  hybridText=$(sed -e '/^ExecStartPre=\|^ReadWritePaths=/d' -e 's/^#\(ExecStartPre=\|BindReadOnlyPaths=\|BindPaths=\)/\1/' "$dropin")
  for variant in unit dropin hybrid; do
    case $variant in
      unit) text="" ;;
      dropin) text=$(cat "$dropin") ;;
      hybrid) text=$hybridText ;;
    esac
    said=$(verify_units "$text"; echo "status $?")
    expect_eq "systemd-analyze verify accepts the $variant" "$said" "status 0"
  done
  # The drop-in is read: a command that does not exist in it is refused.
  checks=$((checks + 1))
  if verify_units "$(printf '[Service]\nExecStartPre=%s/absent\n' "$scratch")" >/dev/null; then
    fail "systemd-analyze verify does not read the drop-in"
  fi
fi

# The early-boot unit: a one-shot before any network, on the daemon's own
# configuration, and the service ordered after it.
early="$installed/lib/systemd/system/talvorod-early-boot.service"
checks=$((checks + 1))
[ -f "$early" ] || fail "the early-boot unit is not installed as $early"
early_text=$(cat "$early" 2>/dev/null)
for line in "Type=oneshot" "DefaultDependencies=no" "Before=network-pre.target" "Wants=network-pre.target" \
  "WantedBy=sysinit.target"; do
  expect_match "the early-boot unit has $line" "$early_text" "^$line$"
done
expect_match "the early-boot unit runs the guard on the daemon's configuration" "$early_text" \
  "^ExecStart=$installed/sbin/talvorod -config $installed/etc/talvoro/talvorod.json -early-boot-guard "
expect_match "the service comes after the early-boot unit" "$(cat "$unit")" "^After=talvorod-early-boot.service$"
if command -v systemd-analyze >/dev/null 2>&1 && systemd-analyze verify --man=no "$scratch/probe.service" >/dev/null 2>&1
then
  mkdir -p "$scratch/early"
  cp "$early" "$scratch/early/talvorod-early-boot.service"
  status=0
  systemd-analyze verify --man=no "$scratch/early/talvorod-early-boot.service" >"$scratch/early.log" 2>&1 || status=$?
  said=$(grep -F "talvorod-early-boot.service" "$scratch/early.log"; echo "status $status")
  expect_eq "systemd-analyze verify accepts the early-boot unit" "$said" "status 0"
fi

finish
