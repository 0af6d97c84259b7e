#!/usr/bin/env bash
# moved_tree_test.sh SOURCE_DIR BUILD_DIR
# A build tree moved together with its sources: a copy keeps the two trees' places relative to
# each other, somewhere else, and with the original trees out of reach (an empty folder laid over
# each in a mount namespace of its own) a test program that reads the sources and drives the
# plug-in, a demonstration driver and a benchmark still run from the copy.
set -euo pipefail
# shellcheck source=../support/hidden_trees.sh
. "$(dirname "$0")/../support/hidden_trees.sh" "$1" "$2"

# The trees' nearest common folder; the copy puts each at the same place below a new one.
common=$source
while [ "${build#"$common"/}" = "$build" ] && [ "$build" != "$common" ]; do common=$(dirname "$common"); done
moved=$work/moved
moved_source=$moved/${source#"$common"} moved_build=$moved/${build#"$common"}
mkdir -p "$moved_source" "$moved_build"
# The sources without any build folder inside them; of the build, what the programs below need.
tar -C "$source" --exclude-tag-all=CMakeCache.txt -cf - . | tar -C "$moved_source" -xf -
programs=(tests/docs/docs_tests tests/gostmodule/dovel-gostmodule-demo bench/gost89/bench_gost89)
(cd "$build" && cp -a --parents CMakeCache.txt out "${programs[@]}" "$moved_build/")

mkdir -m 700 "$work/tmp"
echo "moved and signed" >"$work/document.txt"
cat >"$work/run.sh" <<SCRIPT
set -euo pipefail
[ ! -e '$build/CMakeCache.txt' ] && [ ! -e '$source/README.md' ] || { echo 'the original trees are still there' >&2; exit 1; }
cd '$moved_build'
./tests/docs/docs_tests >'$work/docs.log' 2>&1 || { cat '$work/docs.log'; echo 'docs_tests failed' >&2; exit 1; }
mkdir '$work/signature'
./tests/gostmodule/dovel-gostmodule-demo '$work/document.txt' '$work/signature' --detached >'$work/demo.log' 2>&1 ||
  { cat '$work/demo.log'; echo 'dovel-gostmodule-demo failed' >&2; exit 1; }
./bench/gost89/bench_gost89 --size=1 --runs=1 >'$work/bench.log' 2>&1 || { cat '$work/bench.log'; echo 'bench_gost89 failed' >&2; exit 1; }
SCRIPT
TMPDIR=$work/tmp without_trees bash "$work/run.sh" || fail "a program of the moved tree did not run"
openssl cms -verify -engine gost -binary -inform DER -in "$work/signature/signature.der" -content "$work/document.txt" \
  -CAfile "$work/signature/signer.pem" -out /dev/null 2>/dev/null || fail "the moved driver's signature does not verify"
echo "the programs of a moved build tree run without the original trees"
