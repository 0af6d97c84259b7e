#!/usr/bin/env bash
# install_test.sh BUILD_DIR INSTALL_SUBDIR
set -euo pipefail
build=$1 sub=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
export TMPDIR=$work DOVEL_TOKEN_DIR=$work/token
mkdir -p "$DOVEL_TOKEN_DIR"
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
dir=$prefix/$sub
for f in npDovel.so qvPKCS11x.so qvpkcs11.so rtPKCS11ZMR.so signsetup msiexec dovel-token dovel-capi dovel-page; do
  [ -f "$dir/$f" ] || fail "$f is not installed in $dir"
done
# Nothing built only for tests is installed.
extra=$(cd "$prefix" && find . -type f | grep -E 'tests?|bench|demo|driver|nocsp|token_' || true)
[ -z "$extra" ] || fail "test-only files installed: $extra"
# Installed programs and libraries carry no symbol table and no debug information.
for f in "$dir"/*; do
  [ -f "$f" ] && readelf -h "$f" >/dev/null 2>&1 || continue
  if readelf -S -W "$f" | grep -qE ' \.(symtab|debug_[a-z]+) '; then fail "$f is not stripped"; fi
done
# No installed file points back into the build tree.
for f in "$dir"/*; do
  if readelf -d "$f" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$f has a run path into the build tree"
  fi
done

# A CA, a key pair on the installed soft token, its certificate, and a signature openssl checks.
ossl() { openssl "$@" >>"$work/log" 2>&1 || { cat "$work/log"; fail "openssl $1"; }; }
tok() { "$dir/dovel-token" --module rtPKCS11ZMR "$@" >>"$work/log" 2>&1 || { cat "$work/log"; fail "dovel-token $1"; }; }
echo 1234 >"$work/pin"
echo 87654321 >"$work/so-pin"
ossl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out "$work/ca.key"
ossl req -engine gost -new -x509 -key "$work/ca.key" -subj "/CN=Test CA" -days 30 -out "$work/ca.pem"
tok init --label installed --so-pin-file "$work/so-pin" --pin-file "$work/pin"
tok keygen --pin-file "$work/pin" --id 1
tok pubkey --id 1 --out "$work/pub.pem"
ossl x509 -engine gost -new -subj "/CN=Token User/O=Dovel" -force_pubkey "$work/pub.pem" \
  -CA "$work/ca.pem" -CAkey "$work/ca.key" -days 30 -out "$work/cert.pem"
tok import-cert --pin-file "$work/pin" --id 1 --file "$work/cert.pem"
echo "signed from the installed folder" >"$work/data.txt"
tok sign --pin-file "$work/pin" --id 1 --in "$work/data.txt" --out "$work/data.p7s" --detached
ossl cms -engine gost -verify -binary -inform DER -in "$work/data.p7s" -content "$work/data.txt" \
  -CAfile "$work/ca.pem" -out "$work/verified"
cmp -s "$work/data.txt" "$work/verified" || fail "verified content differs"
echo "installed folder signs and openssl verifies"
