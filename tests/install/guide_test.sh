#!/usr/bin/env bash
# guide_test.sh SOURCE_DIR BUILD_DIR
# Follows the README as a newcomer does, its commands exactly as written: install from the build
# tree, then, in an empty home folder and with the build and source trees out of reach (an empty
# folder laid over each in a mount namespace of its own), the guide from a token to a page's
# signature that openssl verifies, the reference's complete page from the installed examples, and
# the README's other examples that need only installed programs.
set -euo pipefail
# shellcheck source=../support/hidden_trees.sh
. "$(dirname "$0")/../support/hidden_trees.sh" "$1" "$2"

# The indented code lines of one section of a Markdown file, up to the next heading of the same
# or a higher level (blank lines in their place).
section() {
  awk -v title="$2" '
    $0 == title { on = 1; level = index(title, " "); next }
    on && /^#+ / && index($0, " ") <= level { exit }
    on { if (sub(/^    /, "")) print; else print "" }
  ' "$1"
}
readme=$source/README.md reference=$source/docs/page-api.md
guide=$(section "$readme" "## From clone to a signature made by your own page")
capi=$(section "$readme" "### Signing through the CryptoAPI stand-in")
setup=$(section "$readme" "### Running signsetup with a package built by wixl")
page=$(section "$reference" "## A complete page")
for part in guide capi setup page; do
  [ -n "$(printf '%s' "${!part}" | tr -d '[:space:]')" ] || fail "no code found for the $part section"
done

# The reference's page is the installed example, word for word.
printf '%s\n' "$page" | sed -n '/^<!DOCTYPE html>/,/^<\/html>/p' >"$work/documented.html"
cmp -s "$work/documented.html" "$source/examples/page.html" ||
  fail "docs/page-api.md's complete page differs from examples/page.html"

# In the clone: the guide's install line, as written, but from the build folder under test.
export HOME=$work/home
mkdir -p "$HOME" "$work/tmp"
chmod 700 "$work/tmp"
install_line=$(printf '%s\n' "$guide" | grep '^cmake --install build ') || fail "the guide has no install line"
(cd "$source" && bash -euc "${install_line/cmake --install build /cmake --install \"\$0\" }" "$build") \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "$install_line"; }
cmp -s "$HOME/dovel/lib/dovel/examples/page.html" "$source/examples/page.html" || fail "examples/page.html is not installed"

# Everything after the install, as one shell session in the reader's own folder.
{
  echo "set -euo pipefail"
  echo "[ ! -e '$build/CMakeCache.txt' ] && [ ! -e '$source/README.md' ] || { echo 'the trees are still there' >&2; exit 1; }"
  printf '%s\n' "$guide" | grep -v -e '^\./build\.sh ' -e '^cmake --install build '
  printf '%s\n' "$capi" "$setup"
  echo "cd ~/signing"
  printf '%s\n' "$page" | sed -n '/^<\/html>/,$p' | sed 1d
} >"$work/reader.sh"

keep=()
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -z "${!name:-}" ] || keep+=("$name=${!name}")
done
set +e
without_trees env -i HOME="$HOME" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 TMPDIR="$work/tmp" "${keep[@]}" \
  bash -c 'cd "$HOME" && exec bash "$0"' "$work/reader.sh" >"$work/out" 2>"$work/err"
status=$?
set -e
[ "$status" -eq 0 ] || { cat "$work/out" "$work/err"; fail "the README's commands stopped with status $status"; }

grep -qx "Signed by my page" "$work/out" || { cat "$work/out"; fail "the guide's page signature did not verify to its text"; }
grep -qx "Платёжное поручение № 17" "$work/out" || { cat "$work/out"; fail "the reference page's signature did not verify to its text"; }
ref=$HOME/signing/page.out
for line in 'key "1": "Ivan Petrov", subject "O=Dovel,CN=Ivan Petrov"' \
    'unknown id: "", error code 28: no certificate with that id (or, for the lists and counts, none at all)' \
    "refused: Error: Argument 5is not optional."; do
  grep -qxF "$line" "$ref" || { cat "$ref"; fail "the reference page did not print: $line"; }
done
grep -q "^Test signing plug-in" <(cut -f4 "$HOME/signing/setup/msi/products") || fail "signsetup installed nothing"
grep -q 'csp\\Setup.exe got: ' "$work/out" || fail "signsetup did not run the provider's setup"
if grep -E '^alert: |warning' "$work/err"; then fail "the README's commands gave alerts or warnings"; fi
echo "the README's guide and examples run as written from the installed folder"
