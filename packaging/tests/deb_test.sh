#!/bin/sh
# The Debian package: built by cpack from the build tree, its control data
# and contents checked, then installed, removed and purged with dpkg in a
# throw-away copy of this machine (an overlay of / in a private mount
# namespace, see deb_install_check.sh), so the host itself never changes.
set -u
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" = 0 ] || skip "installing the package needs root"
command -v unshare >/dev/null 2>&1 || skip "installing the package needs unshare"
command -v dpkg-deb >/dev/null 2>&1 || skip "checking the package needs dpkg-deb"

# Build the package from the build tree into the scratch directory.
if ! cpack --config "$TALVORO_BUILD_DIR/CPackConfig.cmake" -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
  finish
fi
deb=$(ls "$scratch"/cpack/*.deb 2>/dev/null | head -n 1)
checks=$((checks + 1))
[ -n "$deb" ] || { fail "cpack made no .deb"; finish; }
version=$("$talvorod" -version | sed 's/.* daemon //' | tr - '~')
expect_eq "package file name" "$(basename "$deb")" "kestova_${version}-1_$(dpkg --print-architecture).deb"

# Control data.
field() { dpkg-deb -f "$deb" "$1"; }
expect_eq "package name" "$(field Package)" kestova
expect_eq "package version" "$(field Version)" "${version}-1"
depends=$(field Depends)
# libcurl4 and libssl3: libcurl.so.4, libcrypto.so.3 and libssl.so.3 are
# loaded at run time.
for dep in 'libc6' 'libcurl4' 'libssl3' 'iproute2' 'nftables \| iptables' 'adduser'; do
  expect_match "Depends names $dep" "$depends" "(^|, )$dep( |,|$)"
done
# The libraries the programs load come with their packages (libstdc++ only
# when the build does not link it in).
needed=$(objdump -p "$talvorod" "$kestova" | awk '$1 == "NEEDED" {print $2}' | sort -u)
for pair in libcurl.so.4:libcurl4 libssl.so.3:libssl3 libcrypto.so.3:libssl3 libfmt.so.9:libfmt9 \
            libstdc++.so.6:libstdc++6; do
  if printf '%s\n' "$needed" | grep -qxF "${pair%%:*}"; then
    # The package name as a pattern: the "+" of libstdc++6 matched literally.
    package=$(printf '%s' "${pair#*:}" | sed 's/[+.]/\\&/g')
    expect_match "Depends names ${pair#*:} for ${pair%%:*}" "$depends" "(^|, )$package( |,|$)"
  fi
done
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - >"$scratch/control.list"
for script in postinst prerm postrm; do
  expect_match "control script $script is executable" "$(cat "$scratch/control.list")" "^-rwxr-xr-x .* \./$script$"
done
mkdir -p "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
expect_eq "conffiles" "$(cat "$scratch/control/conffiles")" "/etc/talvoro/talvorod.json"

# Contents: paths, modes and owners.
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$scratch/contents"
contents=$(cat "$scratch/contents")
for entry in \
  "-rwxr-xr-x root/root ./usr/sbin/talvorod" \
  "-rwxr-xr-x root/root ./usr/bin/kestova" \
  "-rw-r--r-- root/root ./usr/lib/systemd/system/talvorod.service" \
  "-rw-r--r-- root/root ./usr/lib/systemd/system/talvorod-early-boot.service" \
  "-rw-r--r-- root/root ./etc/talvoro/talvorod.json" \
  "-rw-r--r-- root/root ./usr/share/man/man1/kestova.1.gz" \
  "-rw-r--r-- root/root ./usr/share/man/man8/talvorod.8.gz" \
  "-rw-r--r-- root/root ./usr/share/kestova/split-tunnel.conf" \
  "-rw-r--r-- root/root ./usr/share/bash-completion/completions/kestova" \
  "-rw-r--r-- root/root ./usr/share/doc/kestova/examples/talvorod.json.example" \
  "-rw-r--r-- root/root ./usr/share/doc/kestova/examples/openwrt/talvorod.config" \
  "-rwxr-xr-x root/root ./usr/share/doc/kestova/examples/openwrt/talvorod.init" \
  "-rw-r--r-- root/root ./usr/share/doc/kestova/copyright" \
  "-rw-r--r-- root/root ./usr/share/doc/kestova/changelog.Debian.gz" \
  "-rw-r--r-- root/root ./usr/share/lintian/overrides/kestova"; do
  checks=$((checks + 1))
  printf '%s\n' "$contents" | grep -qxF -- "$entry" || fail "package lacks [$entry]"
done
expect_eq "nothing but root owns files" "$(awk '$2 != "root/root"' "$scratch/contents")" ""
expect_eq "no file outside /usr and /etc" "$(awk '$3 !~ /^\.\/(usr|etc)\// && $3 != "./"' "$scratch/contents")" ""

if command -v lintian >/dev/null 2>&1; then
  lintian_tags=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -E '^[EWI]:')
  expect_eq "lintian" "$lintian_tags" ""
else
  echo "lintian is not installed; its check is skipped"
fi

# Install, remove and purge in a private copy of /.
if ! unshare --mount --propagation private true 2>/dev/null; then
  skip "installing the package needs mount namespaces"
fi
unshare --mount --propagation private sh "$(dirname "$0")/deb_install_check.sh" "$deb"
status=$?
checks=$((checks + 1))
[ "$status" = 0 ] || fail "install check failed (status $status)"

finish
