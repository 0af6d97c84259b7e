#!/usr/bin/env bash
# build_script_test.sh SOURCE_DIR
# ./build.sh as a user runs it, on a copy of the scripts whose package check is stubbed out, with
# cmake, ctest and nproc replaced by stubs that record how they were called: the build's and the
# tests' jobs follow CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL when set, else every
# core; `./build.sh demo` on a build folder configured without the tests says what it needs.
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root=$work/root build=$work/build
mkdir -p "$root/scripts" "$work/bin" "$build"
cp "$source/build.sh" "$root/"
cp -r "$source/scripts/." "$root/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$root/scripts/install-deps.sh"
cat >"$work/bin/cmake" <<STUB
#!/bin/sh
[ "\$1" = --build ] || exit 0
shift 2
echo "build \$* (\${CMAKE_BUILD_PARALLEL_LEVEL-unset})" >>"$work/calls"
STUB
cat >"$work/bin/ctest" <<STUB
#!/bin/sh
echo "ctest \$* (\${CTEST_PARALLEL_LEVEL-unset})" >>"$work/calls"
STUB
printf '#!/bin/sh\necho 7\n' >"$work/bin/nproc"
chmod +x "$root/scripts/install-deps.sh" "$work/bin/"*

# build.sh VERB ENV... in a clean environment; its output in $work/out, the stubs' calls in $work/calls.
run() {
  local verb=$1
  shift
  : >"$work/calls"
  env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" TMPDIR="$work" BUILD_DIR="$build" FUZZ_BUILD_DIR="$build" \
    "$@" bash "$root/build.sh" "$verb" >"$work/out" 2>&1
}

# verb | environment | the calls recorded, in order
while IFS='|' read -r verb environment expected; do
  # shellcheck disable=SC2086
  run "$verb" $environment || [ "$verb" = fuzz ] || { cat "$work/out"; fail "build.sh $verb $environment failed"; }
  diff <(printf '%s\n' "$expected" | tr ';' '\n') "$work/calls" >"$work/diff" ||
    { cat "$work/diff"; fail "build.sh $verb with '$environment' called cmake and ctest otherwise"; }
done <<'CASES'
test||build -j7 (unset);ctest -j7 --output-on-failure --timeout 600 (unset)
test|CMAKE_BUILD_PARALLEL_LEVEL=2|build  (2);ctest -j7 --output-on-failure --timeout 600 (unset)
test|CTEST_PARALLEL_LEVEL=3|build -j7 (unset);ctest --output-on-failure --timeout 600 (3)
test|CMAKE_BUILD_PARALLEL_LEVEL=1 CTEST_PARALLEL_LEVEL=1|build  (1);ctest --output-on-failure --timeout 600 (1)
fuzz||build -j7 --target dovel_fuzz (unset)
fuzz|CMAKE_BUILD_PARALLEL_LEVEL=2|build --target dovel_fuzz (2)
CASES

# A build folder configured with -DBUILD_TESTING=OFF has none of the demonstration's drivers.
echo "BUILD_TESTING:BOOL=OFF" >"$build/CMakeCache.txt"
status=0
run demo || status=$?
[ "$status" -eq 1 ] || { cat "$work/out"; fail "build.sh demo without the test drivers ended with status $status, not 1"; }
grep -q "needs the test drivers.*configured with -DBUILD_TESTING=OFF.*configure it with -DBUILD_TESTING=ON" "$work/out" ||
  { cat "$work/out"; fail "build.sh demo without the test drivers does not say what it needs"; }
if grep -q "^=== " "$work/out"; then cat "$work/out"; fail "build.sh demo ran a section without the test drivers"; fi
echo "build.sh takes its jobs from CMake's variables and says what the demonstration needs"
