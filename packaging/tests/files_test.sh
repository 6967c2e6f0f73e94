#!/bin/sh
# The man pages, the example configuration and the OpenWrt service against
# the programs they describe: every flag, key, command and option the
# programs know is documented, and every configuration loads in the daemon.
set -u
. "$(dirname "$0")/lib.sh"

# render PAGE: the page as plain text, one long line per paragraph, without
# hyphenation, so that every flag stays one word.
render() {
  groff -man -Tascii -rLL=400n -rHY=0 -P-c -P-b -P-o -P-u "$1" 2>/dev/null
}

# documents TEXT WORD: TEXT holds WORD not as part of a longer flag or key.
documents() {
  printf '%s\n' "$1" | grep -Eq -- "(^|[^a-z0-9_-])$2([^a-z0-9_-]|$)"
}

for page in man/kestova.1 man/talvorod.8; do
  warnings=$(groff -man -ww -z "$packaging_bin/$page" 2>&1)
  expect_eq "$page renders without warnings" "$warnings" ""
  checks=$((checks + 1))
  [ -s "$packaging_bin/$page.gz" ] && gzip -t "$packaging_bin/$page.gz" || fail "$page.gz is not a compressed page"
done
daemon_page=$(render "$packaging_bin/man/talvorod.8")
client_page=$(render "$packaging_bin/man/kestova.1")
version=$("$talvorod" -version | sed 's/.* daemon //')
expect_match "talvorod(8) carries the build's version" "$daemon_page" "Kestova Linux Client $version"

# Every flag of the daemon's own listing is in its page.
flags=$("$talvorod" -h 2>&1 | sed -n 's/^  \(-[a-z0-9-]*\).*/\1/p')
expect_match "talvorod lists its flags" "$flags" "^-tun-mtu$"
for flag in $flags; do
  checks=$((checks + 1))
  documents "$daemon_page" "$flag" || fail "talvorod(8) does not document $flag"
done

# The example holds one key per option flag (every flag but -config, -doctor,
# -early-boot-guard and -version), each documented in brackets beside its flag in the page,
# and the daemon reads it strictly.
example="$packaging_src/talvorod.json.example"
keys=$(sed -n 's/^  "\([a-z0-9_]*\)": .*/\1/p' "$example")
expect_eq "example keys are distinct" "$(printf '%s\n' "$keys" | sort | uniq -d)" ""
expect_eq "example has a key per option flag" "$(printf '%s\n' "$keys" | wc -l)" \
  "$(printf '%s\n' "$flags" | grep -cvE '^-(config|doctor|early-boot-guard|version)$')"
for key in $keys; do
  checks=$((checks + 1))
  printf '%s\n' "$daemon_page" | grep -qF "[$key]" || fail "talvorod(8) does not name key $key"
done

# load_status CONFIG [FLAGS...]: the daemon's exit status when it reads
# CONFIG and runs its doctor once (2 means the options were refused).
load_status() {
  config=$1
  shift
  "$talvorod" -config "$config" "$@" -state-dir "$scratch/state" -doctor >"$scratch/out" 2>&1
  echo $?
}
for config in "$example" "$packaging_bin/talvorod.json"; do
  status=$(load_status "$config")
  checks=$((checks + 1))
  [ "$status" = 0 ] || [ "$status" = 1 ] || fail "daemon refused $config (status $status): $(cat "$scratch/out")"
done
expect_match "the service's configuration hands the socket to talvoro" \
  "$(cat "$packaging_bin/talvorod.json")" '"socket_group": "talvoro"'
# The load check can fail: a key the daemon does not know is refused.
sed 's/"tun_name"/"tunname"/' "$example" >"$scratch/bad.json"
expect_eq "daemon refuses an unknown key" "$(load_status "$scratch/bad.json")" 2

# Every command and option kestova names in its usage text and help
# listings is in its page (run with a home and socket of its own).
mkdir -p "$scratch/home"
usage=$("$kestova" -h 2>&1)
for command in $(printf '%s\n' "$usage" | sed -n 's/^  kestova \(\[global flags\] \)\{0,1\}\([a-z-]*\).*/\2/p' | sort -u); do
  checks=$((checks + 1))
  documents "$client_page" "$command" || fail "kestova(1) does not document command $command"
  listing=$(HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" "$kestova" -socket "$scratch/absent.sock" \
    -session "$scratch/home/session.json" -device "$scratch/home/device.json" "$command" -h 2>&1 </dev/null)
  for option in $(printf '%s\n' "$listing" | sed -n 's/^  \(-[a-z-]*\).*/\1/p'); do
    checks=$((checks + 1))
    documents "$client_page" "$option" || fail "kestova(1) does not document $option of $command"
  done
done
for flag in $(printf '%s\n' "$usage" | sed -n 's/^  \(-[a-z-]*\).*/\1/p'); do
  checks=$((checks + 1))
  documents "$client_page" "$flag" || fail "kestova(1) does not document global flag $flag"
done
# The commands the completion offers are documented too.
for command in $(sed -n 's/^_kestova_commands="\(.*\)"$/\1/p' "$packaging_src/completion/kestova.bash"); do
  checks=$((checks + 1))
  documents "$client_page" "$command" || fail "kestova(1) does not document command $command"
done

# The Debian copyright and changelog, as cmake --install lays them out in
# the documentation directory: the copyright in the machine-readable format
# 1.0, the changelog's latest entry naming this build's Debian version, and
# the changelog compressed at the highest level without a name or time.
installed="$scratch/installed/usr"
checks=$((checks + 1))
cmake --install "$TALVORO_BUILD_DIR" --prefix "$installed" >"$scratch/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$scratch/install.log")"
doc="$installed/share/doc/kestova"
copyright=$(cat "$doc/copyright" 2>/dev/null)
expect_eq "copyright format" "$(printf '%s\n' "$copyright" | head -n 1)" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
expect_match "copyright names the upstream" "$copyright" "^Upstream-Name: kestova$"
# The paragraph for every file, with its holder and the licence's text.
expect_eq "copyright of every file" "$(printf '%s\n' "$copyright" | sed -n '/^Files: \*$/,/^$/p' | sed '/^$/d')" \
  "Files: *
Copyright: 2026 The Kestova authors
License: proprietary
 All rights reserved."
checks=$((checks + 1))
gzip -t "$doc/changelog.Debian.gz" 2>/dev/null || fail "changelog.Debian.gz is not gzip data"
# Magic, deflate, no flags (so no name), no time, highest compression.
expect_eq "changelog header" "$(od -An -tx1 -N9 "$doc/changelog.Debian.gz" | tr -s ' ' | sed 's/^ //')" \
  "1f 8b 08 00 00 00 00 00 02"
gzip -dc "$doc/changelog.Debian.gz" >"$scratch/changelog" 2>/dev/null
deb_version="$(printf '%s' "$version" | tr - '~')-1"
expect_eq "changelog's latest entry" "$(head -n 1 "$scratch/changelog")" \
  "kestova ($deb_version) unstable; urgency=medium"
if command -v dpkg-parsechangelog >/dev/null 2>&1; then
  expect_eq "dpkg reads the changelog's version" \
    "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version 2>&1)" "$deb_version"
  expect_match "dpkg reads the changelog's trailer" \
    "$(dpkg-parsechangelog -l "$scratch/changelog" -S Maintainer 2>&1)" "^Kestova Linux Client maintainers <"
else
  echo "dpkg-parsechangelog is not installed; the changelog is not parsed"
fi

finish
