# Shared helpers of the packaging tests: a failure tally and temporary
# directories removed on exit. Sourced by the test scripts.

failures=0
checks=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_eq WHAT GOT WANT
expect_eq() {
  checks=$((checks + 1))
  if [ "$2" != "$3" ]; then
    fail "$1: got [$2], want [$3]"
  fi
}

# expect_match WHAT TEXT EXTENDED-REGEX
expect_match() {
  checks=$((checks + 1))
  if ! printf '%s\n' "$2" | grep -Eq -- "$3"; then
    fail "$1: [$2] does not match /$3/"
  fi
}

finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures of $checks checks failed" >&2
    exit 1
  fi
  echo "all $checks checks passed"
  exit 0
}

# skip REASON: outside CI the test is skipped (CTest status 77); with
# CI=true a skip is a failure.
skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $* (CI=true)" >&2
    exit 1
  fi
  echo "SKIP: $*" >&2
  exit 77
}

: "${TALVORO_BUILD_DIR:?TALVORO_BUILD_DIR must name the build tree}"
: "${TALVORO_SOURCE_DIR:?TALVORO_SOURCE_DIR must name the source tree}"
packaging_src="$TALVORO_SOURCE_DIR/packaging"
packaging_bin="$TALVORO_BUILD_DIR/packaging"
talvorod="$TALVORO_BUILD_DIR/src/cmd/talvorod/talvorod"
kestova="$TALVORO_BUILD_DIR/src/cmd/kestova/kestova"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/talvoro-packaging.XXXXXX")
# --one-file-system: never descend into something mounted below it.
trap 'rm -rf --one-file-system "$scratch"' EXIT
