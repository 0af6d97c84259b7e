#!/usr/bin/env bash
# The plug-in npDovel.so end to end: a page run by dovel-page signs a text on the soft token and
# through the CryptoAPI stand-in (the certificate chosen in the selection dialog, answered from
# the answers file); openssl verifies both signatures against their CAs.
set -euo pipefail
out=${DOVEL_OUT_DIR:?}
work=$DOVEL_DEMO_DIR/plugin
mkdir -p "$work/tmp"
export DOVEL_TOKEN_DIR=$work/tokens
export DOVEL_CAPI_HOME=$work/capi
export DOVEL_ANSWERS=$work/answers
export DOVEL_REGISTRY=$work/registry
page=$DOVEL_SOURCE_DIR/pages/demo.html
# shellcheck source=../demo-lib.sh
. "$DOVEL_DEMO_LIB"

step "register the plug-in for the current user (its registry keys in the registry stand-in)"
"$DOVEL_BUILD_DIR/tests/plugin/regsvr_driver" "$out/npDovel.so" register >/dev/null
# The registry file: "K view path" lines, each followed by its "V name type data" lines.
awk -F'\t' '$1 == "K" { key = $3 } $1 == "V" && key ~ /(InprocServer32|MozillaPlugins.*|Content Type.*dovel)$/ {
  name = $2 == "" ? "(default)" : $2; printf "  %s  %s = %s\n", key, name, $4 }' "$DOVEL_REGISTRY" | sed 's/\\\\/\\/g'

step "a soft token with a key pair and a certificate from a GOST CA (openssl)"
token="$out/dovel-token --module rtPKCS11ZMR"
printf '87654321\n' > "$work/so.pin"
printf '12345678\n' > "$work/user.pin"
$token init --label "Demo token" --so-pin-file "$work/so.pin" --pin-file "$work/user.pin"
$token keygen --pin-file "$work/user.pin" --id 1
# The token makes the request, so the Cyrillic name is encoded once, as UTF-8, and the CA
# copies it as it stands.
$token request --pin-file "$work/user.pin" --id 1 --subject "CN=Иван Петров,O=Dovel" \
  --out "$work/token-user.req" >/dev/null
openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out "$work/token-ca.key" 2>/dev/null
openssl req -engine gost -new -x509 -key "$work/token-ca.key" -subj "/CN=Demo Token CA" -days 30 \
  -out "$work/token-ca.pem" 2>/dev/null
openssl x509 -engine gost -req -copy_extensions copy -inform DER -in "$work/token-user.req" -CA "$work/token-ca.pem" \
  -CAkey "$work/token-ca.key" -set_serial 1 -days 30 -out "$work/token-user.pem" 2>/dev/null
$token import-cert --pin-file "$work/user.pin" --id 1 --file "$work/token-user.pem"

step "a provider with a CA container and a user container whose certificate is in the MY store"
provider="Halvark GOST R 34.10-2001 Cryptographic Service Provider"
"$out/dovel-capi" install-provider "$provider"
"$out/dovel-capi" create-container --provider "$provider" --container demo-ca --keys signature --ca \
  --subject "CN=Demo Provider CA, O=Dovel, C=RU"
"$out/dovel-capi" create-container --provider "$provider" --container demo-user --keys signature \
  --subject "CN=Мария Сидорова, O=Dovel, C=RU" --issuer-container demo-ca --store
"$out/dovel-capi" export-cert --provider "$provider" --container demo-ca --out "$work/capi-ca.der"
openssl x509 -inform DER -in "$work/capi-ca.der" -out "$work/capi-ca.pem"
echo "certificate 1" > "$DOVEL_ANSWERS"  # the user picks the first certificate in the dialog

step "dovel-page runs the page $(basename "$page")"
TMPDIR=$work/tmp "$out/dovel-page" "$page" | tee "$work/page.out" | grep -v -- "-SIGNATURE "

step "openssl verifies the signature made on the token"
grep "^TOKEN-SIGNATURE " "$work/page.out" | cut -d' ' -f2 | base64 -d > "$work/token.p7s"
openssl cms -verify -engine gost -binary -inform DER -in "$work/token.p7s" -CAfile "$work/token-ca.pem" \
  -out "$work/token.content" 2>&1 | grep -v '^Engine'
echo "signed content (UTF-16LE): $(iconv -f UTF-16LE -t UTF-8 "$work/token.content")"

step "openssl verifies the signature made through the provider"
grep "^PROVIDER-SIGNATURE " "$work/page.out" | cut -d' ' -f2 | base64 -d > "$work/provider.p7s"
openssl cms -verify -engine gost -binary -inform DER -in "$work/provider.p7s" -CAfile "$work/capi-ca.pem" \
  -out "$work/provider.content" 2>&1 | grep -v '^Engine'
echo "signed content (UTF-16LE): $(iconv -f UTF-16LE -t UTF-8 "$work/provider.content")"

step "the plug-in's log of this page (first and last lines)"
head -n 4 "$work/tmp/Dovel.log"
echo "..."
tail -n 3 "$work/tmp/Dovel.log"

step "unregister the plug-in"
"$DOVEL_BUILD_DIR/tests/plugin/regsvr_driver" "$out/npDovel.so" unregister >/dev/null
echo "class keys left under HKCU\\Software\\Classes: $(grep -c 'Software\\\\Classes' "$DOVEL_REGISTRY" || true) (the NoRemove keys)"

made "a page (dovel-page) signing on the soft token and through the provider with npDovel.so; registration and unregistration" \
  "openssl cms -verify (both signatures, against their CAs)"
