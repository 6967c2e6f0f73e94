#!/bin/bash
# The bash completion of kestova, driven the way bash drives it: words and
# cursor in COMP_WORDS/COMP_CWORD, candidates read back from COMPREPLY.
set -u
. "$(dirname "$0")/lib.sh"

# shellcheck source=../completion/kestova.bash
. "$packaging_src/completion/kestova.bash"

# complete_words WORD... : the candidates for the last word, sorted, blank-separated.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _kestova
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

cd "$scratch" || exit 1
mkdir envelopes
touch envelope.json notes.txt

all_commands="account cleanup connect disconnect doctor exclude include login logout plan refresh servers status verify-deps version watch"
connect_options="-city -envelope -group -lan"

while IFS='|' read -r words want; do
  [ -z "$words" ] && continue
  # shellcheck disable=SC2086 # the table's words are split on purpose
  eval "set -- $words"
  expect_eq "complete [$words]" "$(complete_words "$@")" "$want"
done <<TABLE
kestova ''|$all_commands
kestova co|connect
kestova d|disconnect doctor
kestova ex|exclude
kestova -socket /run/x.sock exclude -- kestova-no-such-program-prefix|
kestova exclude -- sh -c notes.|notes.txt
kestova include -- envsub|envsubst
kestova include -- truncat|truncate
kestova -|-device -json -pretty -session -socket
kestova --s|--session --socket
kestova --j|--json
kestova -json ''|$all_commands
kestova -json w|watch
kestova --pretty st|status
kestova -json -pretty -socket ''|envelope.json envelopes notes.txt
kestova -pretty -socket /run/x.sock -json wa|watch
kestova -json=true -|-device -json -pretty -session -socket
kestova -json connect -|$connect_options
kestova watch ''|
kestova watch -|
kestova -socket ''|envelope.json envelopes notes.txt
kestova -socket /run/x.sock con|connect
kestova --session = /tmp/s.json st|status
kestova --session=/tmp/s.json st|status
kestova -socket = en|envelope.json envelopes
kestova connect ''|$connect_options
kestova connect -|$connect_options
kestova plan --g|--group
kestova connect -group streaming ''|$connect_options
kestova connect -city new_york -|$connect_options
kestova connect -lan ''|$connect_options
kestova plan --lan -g|-group
kestova connect us ''|
kestova connect us -|
kestova connect -envelope ''|envelope.json envelopes notes.txt
kestova connect -envelope env|envelope.json envelopes
kestova login -|-account -auth-url -password -password-stdin -token -uid
kestova login -password-stdin -a|-account -auth-url
kestova login -account 42 -p|-password -password-stdin
kestova servers -|-auth-url -limit -section
kestova servers -limit 5 -s|-section
kestova verify-deps -|-manifest -pubkey -root -sig -target
kestova verify-deps -target ''|amd64 arm64 armv7 i386
kestova verify-deps -target = a|amd64 arm64 armv7
kestova verify-deps -target=arm|arm64 armv7
kestova verify-deps -root ''|envelopes
kestova verify-deps -manifest envelope.json -s|-sig
kestova status -|
kestova version ''|
kestova -socket /run/x.sock status ''|
TABLE

# Every command the program names in its usage text is completed, and every
# option a command lists in its own help is offered for that command. The
# program runs with a home, a session and a socket of its own, so that no
# command it is asked about can reach the user's files or a daemon.
mkdir -p "$scratch/home"
kestova_isolated() {
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" "$kestova" \
    -socket "$scratch/absent.sock" -session "$scratch/home/session.json" -device "$scratch/home/device.json" "$@"
}
usage=$("$kestova" -h 2>&1)
for command in $(printf '%s\n' "$usage" | sed -n 's/^  kestova \(\[global flags\] \)\{0,1\}\([a-z-]*\).*/\2/p' | sort -u); do
  expect_match "completion knows command $command" " $all_commands " " $command "
  listing=$(kestova_isolated "$command" -h 2>&1 </dev/null)
  for option in $(printf '%s\n' "$listing" | sed -n 's/^  \(-[a-z-]*\).*/\1/p'); do
    expect_match "completion offers $option for $command" " $(_kestova_command_options "$command") " " $option "
  done
done
for flag in $(printf '%s\n' "$usage" | sed -n 's/^  \(-[a-z-]*\).*/\1/p'); do
  expect_match "completion offers global flag $flag" " $_kestova_global_flags " " $flag "
done

complete -p kestova >/dev/null 2>&1
expect_eq "completion registered for kestova" "$?" 0

finish
