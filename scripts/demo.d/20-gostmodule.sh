#!/usr/bin/env bash
# The GOST module signs a file with a key that stays on a token: the test host lends
# qvPKCS11x.so a fake token, and openssl checks every signature the module makes.
set -euo pipefail
# shellcheck source=../demo-lib.sh
. "$DOVEL_DEMO_LIB"
tool="$DOVEL_BUILD_DIR/tests/gostmodule/dovel-gostmodule-demo"
work="$DOVEL_DEMO_DIR/gostmodule"
mkdir -p "$work"

printf 'Платёжное поручение № 17 от 14.12.2026\nСумма: 1000,00 руб.\n' >"$work/document.txt"
echo "--- GOST R 34.11-94 hash of the document (openssl)"
openssl dgst -engine gost -md_gost94 -r "$work/document.txt" 2>/dev/null | sed 's/ .*//'

for mode in "" "--detached" "--hash-on-token" "--detached --hash-on-token"; do
  out="$work/sign${mode// /}"
  mkdir -p "$out"
  echo
  echo "--- lmSignPkcs7 ${mode:-(attached, hash in software)}"
  # shellcheck disable=SC2086
  "$tool" "$work/document.txt" "$out" $mode
  echo "--- openssl cms -verify"
  content=()
  case "$mode" in *--detached*) content=(-content "$work/document.txt") ;; esac
  openssl cms -verify -engine gost -inform DER -in "$out/signature.der" -binary \
    -CAfile "$out/signer.pem" "${content[@]}" -out "$out/content.txt" 2>&1 | grep -v '^Engine'
  if cmp -s "$out/content.txt" "$work/document.txt"; then
    echo "content matches the document"
  else
    echo "content differs from the document" >&2
    exit 1
  fi
done

made "4 PKCS#7 signatures by qvPKCS11x.so (attached/detached, hash in software/on the token)" \
  "openssl cms -verify"
