#!/usr/bin/env bash
# ./build.sh fuzz [SECONDS]: builds the libFuzzer targets (clang, ASan+UBSan) in their own build
# folder (FUZZ_BUILD_DIR, default build-fuzz), runs each for SECONDS (default 60) on a copy of its
# seed corpus (fuzz/corpus/<target>), and prints executions and findings per target. A finding's
# input is kept in <build>/findings/<target>/. FUZZ_JOBS targets run at once (default: half the
# cores); the build uses CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set, else every core. The
# exit status is 1 when any target found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
case "$seconds" in
  ''|*[!0-9]*) echo "build.sh fuzz: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "usage: ./build.sh fuzz [SECONDS]" >&2; exit 2; }

"$root/scripts/install-deps.sh"

build_dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}
cores=$(nproc)
jobs=${FUZZ_JOBS:-$(( cores > 1 ? cores / 2 : 1 ))}

cmake -S "$root" -B "$build_dir" -DDOVEL_FUZZ=ON -DDOVEL_ASAN=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL, when set, is cmake's to read; a -j would override it.
build_jobs=()
[ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] || build_jobs=(-j"$cores")
cmake --build "$build_dir" "${build_jobs[@]}" --target dovel_fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

results=$build_dir/fuzz-results
rm -rf "$results"
mkdir -p "$results" "$build_dir/findings"

run_one() {
  local target=$1 name=${1#fuzz_}
  local work=$build_dir/corpus/$name findings=$build_dir/findings/$name/
  rm -rf "$findings"
  mkdir -p "$work" "$findings"
  local seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  local status=0
  "$build_dir/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -print_funcs=0 -rss_limit_mb=4096 \
    -artifact_prefix="$findings" "$work" "${seeds[@]}" >"$results/$name.log" 2>&1 || status=$?
  echo "$status" >"$results/$name.status"
}
export -f run_one
export build_dir root seconds results

targets=$(cd "$build_dir/fuzz" && ls fuzz_* | sort)
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'

found=0
printf '%-20s %14s %9s  %s\n' target executions findings notes
for target in $targets; do
  name=${target#fuzz_}
  log=$results/$name.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  status=$(cat "$results/$name.status")
  artifacts=$(find "$build_dir/findings/$name" -type f 2>/dev/null | wc -l)
  note=""
  if [ "$status" != 0 ] || [ "$artifacts" -gt 0 ]; then
    found=1
    [ "$artifacts" -gt 0 ] || artifacts=1
    note="exit $status; see $log and $build_dir/findings/$name/"
  fi
  printf '%-20s %14s %9s  %s\n' "$name" "${execs:-?}" "$artifacts" "$note"
done
exit "$found"
