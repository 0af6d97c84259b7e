#!/usr/bin/env bash
# Makes what the page tests sign with, in the state folders the caller's environment names
# (DOVEL_TOKEN_DIR, DOVEL_CAPI_HOME):
#   - a soft token in slot 0 of rtPKCS11ZMR.so, user PIN 12345678 (or PIN), with key pair and
#     certificate under id "1", issued by a GOST CA that openssl makes: WORK/token-ca.pem;
#   - provider 1 of the CryptoAPI stand-in with a CA container and a user container without PIN
#     (or with PIN) whose certificate is in the current user's MY store: WORK/capi-ca.pem.
# usage: make_keys.sh OUT_DIR WORK_DIR [PIN]
set -euo pipefail
out=$1
work=$2
pin=${3:-}
mkdir -p "$work"
token="$out/dovel-token --module rtPKCS11ZMR"
printf '87654321\n' > "$work/so.pin"
printf '%s\n' "${pin:-12345678}" > "$work/user.pin"
chmod 600 "$work/so.pin" "$work/user.pin"
$token init --label "Page token" --so-pin-file "$work/so.pin" --pin-file "$work/user.pin" >/dev/null
$token keygen --pin-file "$work/user.pin" --id 1 >/dev/null
$token pubkey --id 1 --out "$work/token-pub.pem" >/dev/null
openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out "$work/token-ca.key" 2>/dev/null
openssl req -engine gost -new -x509 -key "$work/token-ca.key" -subj "/CN=Page Token CA" -days 30 \
  -out "$work/token-ca.pem" 2>/dev/null
openssl x509 -engine gost -new -subj "/CN=Page User/O=Dovel" -force_pubkey "$work/token-pub.pem" \
  -CA "$work/token-ca.pem" -CAkey "$work/token-ca.key" -days 30 -out "$work/token-user.pem" 2>/dev/null
$token import-cert --pin-file "$work/user.pin" --id 1 --file "$work/token-user.pem" >/dev/null

capi="$out/dovel-capi"
provider="Halvark GOST R 34.10-2001 Cryptographic Service Provider"
$capi install-provider "$provider" >/dev/null
$capi create-container --provider "$provider" --container page-ca --keys signature --ca \
  --subject "CN=Page Provider CA, O=Dovel, C=RU" >/dev/null
user_pin=()
if [ -n "$pin" ]; then user_pin=(--pin-file "$work/user.pin"); fi
$capi create-container --provider "$provider" --container page-user --keys signature \
  --subject "CN=Page Provider User, O=Dovel, C=RU" --issuer-container page-ca --store \
  "${user_pin[@]}" >/dev/null
$capi export-cert --provider "$provider" --container page-ca --out "$work/capi-ca.der" >/dev/null
openssl x509 -inform DER -in "$work/capi-ca.der" -out "$work/capi-ca.pem"
