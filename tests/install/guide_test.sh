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
ca_command=$(printf '%s\n' "$guide" | sed -n '/^openssl x509 -engine gost -req /,/[^\\]$/p')
for part in guide capi setup page ca_command; do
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
  # The guide's CA command on a request that a page makes: the certificate carries the
  # extensions the request asks for, and signing with its key still verifies.
  cat <<'EOF'
cat > csr.html <<'PAGE'
<object id="dovel" type="application/x-dovel" width="0" height="0"></object>
<script>
console.log(document.getElementById("dovel").zlgGenKeyCSRById(1, "2", "1234", "CN=Page Key,O=Dovel", 1));
</script>
PAGE
dovel-page csr.html | base64 -d > page.req
EOF
  printf '%s\n' "$ca_command" | sed -e 's/user\.req/page.req/' -e 's/user\.pem/page.pem/' -e 's/-set_serial 1 /-set_serial 3 /'
  cat <<'EOF'
openssl x509 -in page.pem -noout -text > page.txt
for part in "Version: 3" "X509v3 Key Usage" "X509v3 Extended Key Usage" "X509v3 Certificate Policies"; do
  grep -q "$part" page.txt || { echo "the CA dropped: $part" >&2; exit 1; }
done
dovel-token --module rtPKCS11ZMR import-cert --id 2 --file page.pem --pin-file user.pin
dovel-token --module rtPKCS11ZMR sign --id 2 --in doc.txt --out page-doc.p7s --detached --pin-file user.pin
openssl cms -verify -engine gost -binary -inform DER -in page-doc.p7s -content doc.txt -CAfile ca.pem -out /dev/null
echo "a page's key certified by the guide's CA signs"
EOF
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

grep -qx "a page's key certified by the guide's CA signs" "$work/out" ||
  { cat "$work/out" "$work/err"; fail "the guide's CA command on a page's request"; }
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
