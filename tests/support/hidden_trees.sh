# Shared by the tests that run programs with the source and build trees out of reach:
#   . hidden_trees.sh SOURCE_DIR BUILD_DIR
# sets `source` and `build` (absolute), `work` (a temporary folder outside both, removed on
# exit) and `fail`, and gives `without_trees COMMAND...`, which runs the command in a mount
# namespace of its own where an empty folder lies over each tree.
set -euo pipefail
source=$(cd "$1" && pwd) build=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
case "$work/" in "$source/"* | "$build/"*) fail "the temporary folder $work is inside the trees this test hides" ;; esac

without_trees() {
  unshare --mount --map-root-user bash -c '
    mount -t tmpfs none "$1" && mount -t tmpfs none "$2" || { echo "cannot lay a folder over the trees" >&2; exit 99; }
    shift 2
    exec "$@"' without_trees "$build" "$source" "$@"
}
