#!/usr/bin/env bash
# ./bench/run.sh [bench_gost89 options]   build the benchmark without sanitizers and run it
# BUILD_DIR overrides the build folder (default: build). The build log goes to stderr, so that
# stdout holds only the machine's core count and the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-$(pwd)/build}

cmake -S . -B "$build_dir" -DDOVEL_ASAN=OFF >&2
cmake --build "$build_dir" -j"$(nproc)" --target bench_gost89 >&2

echo "cores (nproc): $(nproc)"
"$build_dir/bench/gost89/bench_gost89" "$@"
