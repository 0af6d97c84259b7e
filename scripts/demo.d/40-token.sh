#!/usr/bin/env bash
# The token back end (TokenApi) on the two soft token libraries: token initialisation, a key
# pair with a certificate request, the certificate issued by openssl and stored, the key list,
# a file signed as PKCS#7 and a hash-and-sign, each checked with openssl.
set -euo pipefail
# shellcheck source=../demo-lib.sh
. "$DOVEL_DEMO_LIB"
work=$DOVEL_DEMO_DIR/token
mkdir -p "$work/tmp"
export DOVEL_TOKEN_DIR=$work/tokens
export TMPDIR=$work/tmp  # TokenApi's log, Dovel.log, goes here
demo=$DOVEL_BUILD_DIR/tests/token/dovel-token-demo
pin=12345678
so_pin=87654321

step "initialise the token in slot 1 (rtPKCS11ZMR.so first, then qvpkcs11.so)"
$demo init 1 "$so_pin" "$pin" "Demo token"

step "slot count and token serial numbers"
$demo slots
$demo serials

step "key pair with id 1 and a PKCS#10 request made on the token"
$demo request 1 1 "$pin" "CN=Иван Петров, O=Демо, C=RU, 1.2.643.100.3=12345678901" 1 \
  > "$work/request.b64"
base64 -d "$work/request.b64" > "$work/request.der"
openssl req -engine gost -inform DER -in "$work/request.der" -verify -noout -text \
  -nameopt RFC2253,-esc_msb 2>&1 | grep -E "verify|Subject:|X509v3|Digital|TLS|Policy"

step "openssl makes a GOST CA and issues the certificate for the request"
openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=Demo CA" -days 30 2>/dev/null
openssl req -inform DER -in "$work/request.der" -out "$work/request.pem" 2>/dev/null
openssl x509 -engine gost -req -copy_extensions copy -in "$work/request.pem" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -set_serial 1 -days 30 -outform DER -out "$work/user.der" 2>/dev/null
base64 -w0 "$work/user.der" > "$work/user.b64"

step "store the certificate with id 1; key list, count and subject"
$demo put 1 1 "$pin" "$work/user.b64"
$demo keys 1
$demo count 1
$demo subject 1 1

step "sign a file as a detached PKCS#7 and verify it with openssl cms"
echo "Document to sign" > "$work/document.txt"
$demo sign 1 1 "$pin" "$work/document.txt" 1 > "$work/document.p7s.b64"
base64 -d "$work/document.p7s.b64" > "$work/document.p7s"
openssl cms -verify -engine gost -binary -inform DER -in "$work/document.p7s" \
  -content "$work/document.txt" -CAfile "$work/ca.pem" -out /dev/null 2>&1 | grep -v '^Engine'

step "hash and sign a text: GOST R 34.11-94 hash, signature, reversed signature"
$demo hashsign 1 1 "$pin" "Hello" | tee "$work/hashsign.txt"
printf 'H\0e\0l\0l\0o\0' > "$work/hello.utf16"
echo "openssl's hash of the same UTF-16LE bytes:"
openssl dgst -engine gost -md_gost94 -binary "$work/hello.utf16" 2>/dev/null | base64 -w0; echo
sed -n 1p "$work/hashsign.txt" | base64 -d > "$work/hash.bin"
sed -n 2p "$work/hashsign.txt" | base64 -d > "$work/sig.bin"
openssl pkeyutl -engine gost -verify -certin -inkey "$work/user.der" -keyform DER \
  -in "$work/hash.bin" -sigfile "$work/sig.bin" 2>/dev/null

step "a wrong PIN is refused with error code 6"
expect_refusal "a wrong PIN (error code 6)" $demo hashsign 1 1 0000 "Hello"

step "delete the certificate and its key pair; the key list is empty (error code 28)"
$demo delete 1 1 "$pin"
expect_refusal "the key list of a token without keys (error code 28)" $demo keys 1

made "a PKCS#10 request, a stored certificate, a detached PKCS#7 and a hash signature via TokenApi" \
  "openssl req -verify, openssl cms -verify, openssl pkeyutl -verify"
