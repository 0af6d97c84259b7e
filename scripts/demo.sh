#!/usr/bin/env bash
# Runs every section of the demonstration in scripts/demo.d in order, against a built tree.
set -euo pipefail
build_dir=${1:?usage: demo.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
export DOVEL_BUILD_DIR=$build_dir
export DOVEL_OUT_DIR=$build_dir/out
export DOVEL_SOURCE_DIR=$(dirname "$here")
export DOVEL_DEMO_DIR=$(mktemp -d "${TMPDIR:-/tmp}/dovel-demo.XXXXXX")
trap 'rm -rf "$DOVEL_DEMO_DIR"' EXIT
for section in "$here"/demo.d/*.sh; do
  [ -e "$section" ] || continue
  echo
  echo "=== $(basename "$section" .sh)"
  bash "$section"
done
echo
echo "demo finished"
