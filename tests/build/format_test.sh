#!/usr/bin/env bash
# Every C and C++ source of the tree is as clang-format 14 (Debian 12's) writes it, so that
# formatting a changed file touches only the change. Another clang-format version formats
# differently: the check is then skipped (exit 77).
set -euo pipefail
root=$1
cd "$root"
command -v clang-format >/dev/null || { echo "no clang-format: skipped"; exit 77; }
version=$(clang-format --version)
case "$version" in
  *"version 14."*) ;;
  *) echo "clang-format is not version 14 ($version): skipped"; exit 77 ;;
esac
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c')
else
  mapfile -t files < <(find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print)
fi
[ ${#files[@]} -gt 0 ] || { echo "no sources found under $root" >&2; exit 1; }
clang-format --dry-run --Werror "${files[@]}"
echo "${#files[@]} files formatted as clang-format 14 writes them"
