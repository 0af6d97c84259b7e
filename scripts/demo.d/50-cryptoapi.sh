#!/usr/bin/env bash
# The CryptoAPI stand-in: a provider, containers with certificates, the MY store, and signatures
# made through CryptMsg* that openssl verifies.
set -euo pipefail
# shellcheck source=../demo-lib.sh
. "$DOVEL_DEMO_LIB"
tool="$DOVEL_OUT_DIR/dovel-capi"
work="$DOVEL_DEMO_DIR/cryptoapi"
mkdir -p "$work"
export DOVEL_CAPI_HOME="$work/home"
export DOVEL_ANSWERS="$work/answers"
provider="Halvark GOST R 34.10-2001 Cryptographic Service Provider"

step "install the provider"
"$tool" install-provider "$provider"
"$tool" providers

step "a CA container with a PIN and a self-signed CA certificate"
printf '1234\n' > "$work/ca.pin"
"$tool" create-container --provider "$provider" --container demo-ca --keys signature --ca \
  --subject "CN=Dovel Demo CA, O=Dovel, C=RU" --pin-file "$work/ca.pin"

step "a user container with a PIN, signature and exchange keys, certificates issued by the CA, added to the MY store"
printf '5678\n' > "$work/user.pin"
"$tool" create-container --provider "$provider" --container demo-user --keys both --pin-file "$work/user.pin" \
  --subject "CN=Иван Петров, O=Dovel, C=RU" --issuer-container demo-ca --issuer-pin-file "$work/ca.pin" --store

step "containers and the MY store"
"$tool" list-containers
"$tool" list-store
echo "files:"; ls -lR "$DOVEL_CAPI_HOME" | grep -E '^[-d]' | awk '{print "  " $1, $NF}'

step "an attached CMS signature through CryptMsg*, verified by openssl against the CA"
printf 'Demo document for signing\n' > "$work/document.txt"
"$tool" export-cert --provider "$provider" --container demo-ca --out "$work/ca.der"
openssl x509 -inform DER -in "$work/ca.der" -out "$work/ca.pem"
"$tool" sign --provider "$provider" --container demo-user --pin-file "$work/user.pin" \
  --in "$work/document.txt" --out "$work/attached.p7s"
openssl cms -verify -engine gost -binary -inform DER -in "$work/attached.p7s" -CAfile "$work/ca.pem" \
  -out "$work/attached.out" 2>&1 | grep -v '^Engine'
cmp "$work/document.txt" "$work/attached.out" && echo "content recovered from the signature matches"

step "a detached signature with the exchange key; the PIN is asked for and answered from the answers file"
echo "pin 5678" > "$DOVEL_ANSWERS"
"$tool" sign --provider "$provider" --container demo-user --key exchange \
  --in "$work/document.txt" --out "$work/detached.p7s" --detached
openssl cms -verify -engine gost -binary -inform DER -in "$work/detached.p7s" -content "$work/document.txt" \
  -CAfile "$work/ca.pem" -out /dev/null 2>&1 | grep -v '^Engine'

step "a wrong PIN is refused"
echo "pin 0000" > "$DOVEL_ANSWERS"
expect_refusal "a wrong PIN" \
  "$tool" sign --provider "$provider" --container demo-user --in "$work/document.txt" --out "$work/bad.p7s"

step "a container certified by an outside CA: request, openssl issues the certificate, import-cert"
"$tool" create-container --provider "$provider" --container demo-outside --keys signature \
  --pin-file "$work/user.pin" --subject "CN=Outside User"
"$tool" request --provider "$provider" --container demo-outside --pin-file "$work/user.pin" \
  --subject "CN=Пётр Сидоров, O=Dovel, C=RU" --out "$work/outside.req"
openssl req -engine gost -inform DER -in "$work/outside.req" -verify -noout 2>&1 | grep -v '^Engine'
openssl req -engine gost -x509 -newkey gost2001 -pkeyopt paramset:A -nodes -keyout "$work/outside-ca.key" \
  -out "$work/outside-ca.pem" -subj "/CN=Outside CA" -days 30 2>/dev/null
openssl x509 -engine gost -req -copy_extensions copy -inform DER -in "$work/outside.req" -CA "$work/outside-ca.pem" \
  -CAkey "$work/outside-ca.key" -set_serial 2 -days 30 -out "$work/outside.pem" 2>/dev/null
"$tool" import-cert --provider "$provider" --container demo-outside --pin-file "$work/user.pin" \
  --file "$work/outside.pem" --store
"$tool" sign --provider "$provider" --container demo-outside --pin-file "$work/user.pin" \
  --in "$work/document.txt" --out "$work/outside.p7s" --detached
openssl cms -verify -engine gost -binary -inform DER -in "$work/outside.p7s" -content "$work/document.txt" \
  -CAfile "$work/outside-ca.pem" -out /dev/null 2>&1 | grep -v '^Engine'

step "a file that is not a certificate is refused, and a deleted container leaves the MY store"
expect_refusal "a request imported as a certificate" \
  "$tool" import-cert --provider "$provider" --container demo-outside --file "$work/outside.req"
"$tool" delete-container --provider "$provider" --container demo-outside
"$tool" list-store

made "CA and user containers, an attached and two detached CMS signatures, a request certified by openssl" \
  "openssl cms -verify, openssl req -verify"
