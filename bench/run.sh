#!/usr/bin/env bash
# ./bench/run.sh [gost89|plugin|signfile|softtoken|cryptoapi] [options]   build a benchmark without sanitizers and run it
# The benchmark is bench_gost89 unless named; the options are its own (--help lists them).
# BUILD_DIR overrides the build folder (default: build). The build log goes to stderr, so that
# stdout holds only the machine's core count and the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-$(pwd)/build}
name=gost89
case "${1:-}" in
  gost89|plugin|signfile|softtoken|cryptoapi) name=$1; shift ;;
  ""|-*) ;;
  *) echo "run.sh: unknown benchmark '$1' (gost89, plugin, signfile, softtoken or cryptoapi)" >&2; exit 2 ;;
esac

cmake -S . -B "$build_dir" -DDOVEL_ASAN=OFF >&2
cmake --build "$build_dir" -j"$(nproc)" --target "bench_$name" >&2

echo "cores (nproc): $(nproc)"
"$build_dir/bench/$name/bench_$name" "$@"
