#!/usr/bin/env bash
# The soft GOST token: a token, a key pair and a certificate on it, a file signed through the
# vendor extension (PKCS#7 by the GOST module) and checked by openssl.
set -euo pipefail
# shellcheck source=../demo-lib.sh
. "$DOVEL_DEMO_LIB"
out=${DOVEL_OUT_DIR:?}
work=$DOVEL_DEMO_DIR/softtoken
mkdir -p "$work"
export DOVEL_TOKEN_DIR=$work/tokens
token="$out/dovel-token --module qvpkcs11"
# PINs go to dovel-token in files (or on standard input, or typed at its prompt), never as arguments.
printf '1234\n' > "$work/user.pin"
printf '87654321\n' > "$work/so.pin"
printf '0000\n' > "$work/wrong.pin"

step "initialise the token in slot 0 of qvpkcs11.so (label, SO PIN, user PIN)"
$token init --label "Demo token" --so-pin-file "$work/so.pin" --pin-file "$work/user.pin"

step "pkcs11-tool lists the slot"
if [ -n "${DOVEL_ASAN_RUNTIME:-}" ]; then
  # A sanitizer build: pkcs11-tool is not ours, so its own leaks are not looked for.
  LD_PRELOAD=$DOVEL_ASAN_RUNTIME ASAN_OPTIONS=detect_leaks=0 pkcs11-tool --module "$out/qvpkcs11.so" --list-slots
else
  pkcs11-tool --module "$out/qvpkcs11.so" --list-slots
fi

step "generate a GOST R 34.10-2001 key pair with id 1 on the token"
$token keygen --pin-file "$work/user.pin" --id 1

step "export the token's public key"
$token pubkey --id 1 --out "$work/user-pub.pem"
cat "$work/user-pub.pem"

step "openssl makes a GOST CA and issues a certificate for the token's public key"
openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out "$work/ca.key" 2>/dev/null
openssl req -engine gost -new -x509 -key "$work/ca.key" -subj "/CN=Demo CA" -days 30 \
  -out "$work/ca.pem" 2>/dev/null
openssl x509 -engine gost -new -subj "/CN=Demo User/O=Dovel" -force_pubkey "$work/user-pub.pem" \
  -CA "$work/ca.pem" -CAkey "$work/ca.key" -days 30 -out "$work/user.pem" 2>/dev/null
openssl x509 -in "$work/user.pem" -noout -subject -issuer

step "store the certificate on the token with id 1"
$token import-cert --pin-file "$work/user.pin" --id 1 --file "$work/user.pem"

step "objects on the token"
$token list --pin-file "$work/user.pin"

step "sign a file through the token's pkcs7Sign extension (detached)"
printf 'A document to be signed on the soft token.\n' > "$work/document.txt"
$token sign --pin-file "$work/user.pin" --id 1 --in "$work/document.txt" --out "$work/document.p7s" --detached

step "openssl cms -verify checks the signature against the CA"
openssl cms -engine gost -verify -binary -inform DER -in "$work/document.p7s" \
  -content "$work/document.txt" -CAfile "$work/ca.pem" -out /dev/null 2>&1 | grep -v '^Engine'

step "a wrong PIN is refused"
expect_refusal "a wrong PIN" \
  $token sign --pin-file "$work/wrong.pin" --id 1 --in "$work/document.txt" --out "$work/bad.p7s"

step "a PIN on the command line is refused"
expect_refusal "a PIN given as an argument" $token list --pin 1234

made "a soft token with a key pair, an openssl-issued certificate and a detached PKCS#7 signature" \
  "pkcs11-tool (slot list), openssl cms -verify"
