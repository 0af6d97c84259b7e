#!/usr/bin/env bash
# Runs every section of the demonstration in scripts/demo.d in order, against a built tree, and
# ends with a summary: each section, what it made, and which peer verified it.
#   demo.sh BUILD_DIR [--keep]    --keep leaves the demo's folder in place and prints its path
set -euo pipefail
build_dir=$(cd "${1:?usage: demo.sh BUILD_DIR [--keep]}" && pwd)
shift
keep=0
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    *) echo "demo.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
# Some sections run drivers that are built only with the tests.
testing=$( (sed -n 's/^BUILD_TESTING:BOOL=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true) | tr '[:lower:]' '[:upper:]')
case "$testing" in
  OFF | 0 | NO | FALSE | N | IGNORE | NOTFOUND | *-NOTFOUND)
    echo "demo.sh: the demonstration needs the test drivers (dovel-utils-demo," \
      "dovel-gostmodule-demo, dovel-token-demo, regsvr_driver), and $build_dir was configured" \
      "with -DBUILD_TESTING=OFF, which builds none:" \
      "configure it with -DBUILD_TESTING=ON, or give another build folder (BUILD_DIR=...)" >&2
    exit 1 ;;
esac
# The demonstration's files hold PINs and keys: only the user may read them.
umask 077
export DOVEL_BUILD_DIR=$build_dir
export DOVEL_OUT_DIR=$build_dir/out
export DOVEL_SOURCE_DIR=$(dirname "$here")
export DOVEL_DEMO_LIB=$here/demo-lib.sh
export DOVEL_DEMO_DIR=$(mktemp -d "${TMPDIR:-/tmp}/dovel-demo.XXXXXX")
export DOVEL_DEMO_SUMMARY=$DOVEL_DEMO_DIR/summary
: >"$DOVEL_DEMO_SUMMARY"

current=""
finish() {
  local status=$?
  echo
  echo "=== summary"
  if [ -s "$DOVEL_DEMO_SUMMARY" ]; then
    awk -F'\t' '{ printf "%-14s %s\n%-14s   verified by: %s\n", $1, $2, "", $3 }' "$DOVEL_DEMO_SUMMARY"
  fi
  if [ "$status" -ne 0 ]; then
    echo "demo FAILED in section ${current:-?} (exit status $status)"
  else
    echo "demo finished: every section passed"
  fi
  if [ "$keep" = 1 ]; then
    echo "demo folder kept: $DOVEL_DEMO_DIR"
  else
    rm -rf "$DOVEL_DEMO_DIR"
    echo "demo folder removed: $DOVEL_DEMO_DIR (the files named above are gone; --keep keeps them)"
  fi
  exit "$status"
}
trap finish EXIT

for section in "$here"/demo.d/*.sh; do
  [ -e "$section" ] || continue
  current=$(basename "$section" .sh)
  export DOVEL_DEMO_SECTION=$current
  echo
  echo "=== $current"
  bash "$section"
done
