#!/usr/bin/env bash
# ./build.sh test [--asan]   install what is missing, build, run every test
# ./build.sh demo [--asan] [--keep]
#                            install what is missing, build, run the end-to-end demonstration
#                            (--keep leaves the demo's folder in place and prints its path)
# ./build.sh fuzz [SECONDS]  build the fuzz targets with clang (ASan+UBSan) in build-fuzz and run
#                            each for SECONDS (default 60); prints executions and findings
# BUILD_DIR overrides the build folder (default: build, or build-asan with --asan).
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL, when set, are left to cmake and ctest to
# read (jobs for the build and for the tests); unset, both use every core.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

verb=${1:-}
shift || true
if [ "$verb" = fuzz ]; then
  exec "$root/scripts/fuzz.sh" "$@"
fi
asan=OFF
demo_options=()
for arg in "$@"; do
  case "$arg" in
    --asan) asan=ON ;;
    --keep) [ "$verb" = demo ] || { echo "build.sh: --keep is for demo" >&2; exit 2; }; demo_options+=(--keep) ;;
    --help|-h) verb=help ;;
    *) echo "build.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
case "$verb" in
  test|demo) ;;
  help|--help|-h) echo "usage: ./build.sh test [--asan] | ./build.sh demo [--asan] [--keep] | ./build.sh fuzz [SECONDS]"; exit 0 ;;
  *) echo "usage: ./build.sh test [--asan] | ./build.sh demo [--asan] [--keep] | ./build.sh fuzz [SECONDS]" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"

if [ "$asan" = ON ]; then default_dir=build-asan; else default_dir=build; fi
build_dir=${BUILD_DIR:-$root/$default_dir}
# cmake --build and ctest read their own variable when no -j is given; a -j would override it.
build_jobs=() test_jobs=()
[ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] || build_jobs=(-j"$(nproc)")
[ -n "${CTEST_PARALLEL_LEVEL:-}" ] || test_jobs=(-j"$(nproc)")

cmake -S "$root" -B "$build_dir" -DDOVEL_ASAN="$asan" >/dev/null
cmake --build "$build_dir" "${build_jobs[@]}"

if [ "$asan" = ON ]; then
  # Leak detection on: programs the tests start inherit it too.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  # Programs we do not build that load our sanitized libraries need the runtime preloaded.
  DOVEL_ASAN_RUNTIME=$(c++ -print-file-name=libasan.so)
  export DOVEL_ASAN_RUNTIME
fi

case "$verb" in
  test)
    cd "$build_dir"
    ctest "${test_jobs[@]}" --output-on-failure --timeout 600
    ;;
  demo)
    "$root/scripts/demo.sh" "$build_dir" "${demo_options[@]}"
    ;;
esac
