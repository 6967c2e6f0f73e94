#!/bin/sh
# Runs inside a private mount namespace (deb_test.sh): lays an overlay over
# / with a memory-backed upper layer, chroots into it, and there installs,
# removes and purges the package with dpkg, its maintainer scripts
# included. Every write lands in the upper layer, which disappears with the
# namespace; the host's own files, dpkg database and services are never
# touched. Without /run/systemd/system in the copy, the scripts start and
# stop nothing.
set -u
. "$(dirname "$0")/lib.sh"
deb=$1

layers="$scratch/layers"
mkdir -p "$layers"
mount -t tmpfs -o mode=0755 tmpfs "$layers" || skip "cannot mount tmpfs"
mkdir -p "$layers/upper" "$layers/work" "$layers/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$layers/root" ||
  skip "cannot mount an overlay of /"
root="$layers/root"
# Unmount before the scratch directory goes: nothing is removed through the
# copy of /.
trap 'umount -R -l "$layers"; rm -rf --one-file-system "$scratch"' EXIT
# Fresh, empty /run and /tmp, the process table, and /dev/null only.
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=0755 tmpfs "$root/dev"
touch "$root/dev/null"
mount --bind /dev/null "$root/dev/null"
cp "$deb" "$root/tmp/package.deb"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }

checks=$((checks + 1))
if ! in_root dpkg -i /tmp/package.deb >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log" >&2
  fail "dpkg -i failed"
  finish
fi
expect_eq "installed" "$(in_root dpkg-query -W -f '${Status}' kestova)" "install ok installed"
expect_match "talvorod -version runs from its installed path" "$(in_root /usr/sbin/talvorod -version)" \
  "^Kestova Linux Client daemon [0-9]"
expect_match "kestova version runs from its installed path" "$(in_root /usr/bin/kestova version)" \
  "^Kestova Linux Client CLI [0-9]"
expect_match "postinst created the socket group" "$(in_root getent group talvoro)" "^talvoro:x:[0-9]+:"
expect_eq "postinst enabled the service" \
  "$(in_root readlink /etc/systemd/system/multi-user.target.wants/talvorod.service)" \
  /lib/systemd/system/talvorod.service
expect_match "the unit runs the installed daemon on the installed configuration" \
  "$(in_root grep '^ExecStart=' /usr/lib/systemd/system/talvorod.service)" \
  "^ExecStart=/usr/sbin/talvorod -config /etc/talvoro/talvorod.json "
in_root /usr/sbin/talvorod -config /etc/talvoro/talvorod.json -state-dir /tmp/state -doctor >/dev/null 2>&1
status=$?
checks=$((checks + 1))
[ "$status" = 0 ] || [ "$status" = 1 ] || fail "installed daemon refused its configuration (status $status)"
expect_match "man finds talvorod(8)" "$(in_root man -P cat talvorod 2>/dev/null | head -n 5)" "talvorod - Kestova VPN daemon"
expect_match "man finds kestova(1)" "$(in_root man -P cat kestova 2>/dev/null | head -n 5)" "kestova - command-line client"

if in_root sh -c 'command -v systemd-analyze' >/dev/null 2>&1; then
  in_root systemd-analyze verify /usr/lib/systemd/system/talvorod.service >"$scratch/verify.log" 2>&1
  status=$?
  expect_eq "systemd-analyze verify: $(cat "$scratch/verify.log")" "$status" 0
  expect_eq "systemd-analyze verify says nothing about the unit" "$(grep talvorod "$scratch/verify.log")" ""
  # With split tunneling's drop-in enabled as talvorod(8) says.
  in_root sh -c 'mkdir -p /etc/systemd/system/talvorod.service.d &&
    ln -s /usr/share/kestova/split-tunnel.conf /etc/systemd/system/talvorod.service.d/' &&
    in_root systemd-analyze verify /usr/lib/systemd/system/talvorod.service >"$scratch/verify.log" 2>&1
  status=$?
  expect_eq "systemd-analyze verify with the drop-in: $(cat "$scratch/verify.log")" "$status" 0
  expect_eq "systemd-analyze verify says nothing about the drop-in" \
    "$(grep -e talvorod -e split-tunnel "$scratch/verify.log")" ""
  in_root rm -r /etc/systemd/system/talvorod.service.d
else
  echo "systemd-analyze is not installed; the unit is not verified"
fi

# Remove while the daemon serves on its socket, as the service would run it
# (its configuration changes nothing on the network): prerm asks it to
# clean up before the programs go.
# Started without the in_root function, so that $! is the daemon itself.
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C \
  /usr/sbin/talvorod -config /etc/talvoro/talvorod.json >"$scratch/daemon.log" 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; umount -R -l "$layers"; rm -rf --one-file-system "$scratch"' EXIT
i=0
while [ ! -S "$root/run/talvoro/talvorod.sock" ] && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
checks=$((checks + 1))
[ -S "$root/run/talvoro/talvorod.sock" ] || fail "installed daemon did not open its socket: $(cat "$scratch/daemon.log")"
expect_eq "the socket is 0660 and the talvoro group's" "$(stat -c '%a %g' "$root/run/talvoro/talvorod.sock")" \
  "660 $(in_root getent group talvoro | cut -d: -f3)"
client_cleans_up=no
if in_root /usr/bin/kestova -h 2>&1 | grep -q ' cleanup$'; then client_cleans_up=yes; fi
# Remove: the programs go, the configuration and the state stay.
checks=$((checks + 1))
in_root dpkg -r kestova >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log" >&2; fail "dpkg -r failed"; }
if [ "$client_cleans_up" = yes ]; then
  expect_match "prerm cleaned up through the daemon" "$(cat "$scratch/remove.log")" "cleanup complete"
else
  # A client without the cleanup command: prerm says so and goes on.
  expect_match "prerm reported the failed cleanup" "$(cat "$scratch/remove.log")" "cleanup before removal failed"
fi
kill "$daemon"
wait "$daemon"
expect_eq "the daemon stopped cleanly on SIGTERM" "$?" 0
trap 'umount -R -l "$layers"; rm -rf --one-file-system "$scratch"' EXIT
checks=$((checks + 1))
[ ! -e "$root/usr/sbin/talvorod" ] && [ ! -e "$root/usr/bin/kestova" ] || fail "programs left after removal"
checks=$((checks + 1))
[ -f "$root/etc/talvoro/talvorod.json" ] || fail "configuration removed before purge"
checks=$((checks + 1))
[ -d "$root/var/lib/talvoro" ] || fail "state removed before purge"

# Purge: configuration and state go; the group stays.
checks=$((checks + 1))
in_root dpkg -P kestova >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log" >&2; fail "dpkg -P failed"; }
checks=$((checks + 1))
[ ! -e "$root/etc/talvoro/talvorod.json" ] || fail "configuration left after purge"
checks=$((checks + 1))
[ ! -e "$root/var/lib/talvoro" ] || fail "state left after purge"
checks=$((checks + 1))
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/talvorod.service" ] || fail "service still enabled after purge"
expect_match "the group stays after purge" "$(in_root getent group talvoro)" "^talvoro:"

finish
