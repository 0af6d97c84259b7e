#!/usr/bin/env bash
# The plug-in's utilities on real input: the names of a GOST certificate made by openssl, a
# Russian name turned into a UUID prefix, a Base64 round trip, and the log they leave.
set -euo pipefail
# shellcheck source=../demo-lib.sh
. "$DOVEL_DEMO_LIB"
tool="$DOVEL_BUILD_DIR/tests/common/dovel-utils-demo"
work="$DOVEL_DEMO_DIR/utilities"
mkdir -p "$work"
export TMPDIR="$work"

echo "--- making a GOST R 34.10-2001 certificate authority and a user certificate with openssl"
openssl req -engine gost -new -x509 -newkey gost2001 -pkeyopt paramset:A -nodes \
  -keyout "$work/ca.key" -out "$work/ca.pem" -days 30 -utf8 \
  -subj "/C=RU/O=Тестовый центр/CN=Тестовый УЦ" 2>/dev/null
openssl req -engine gost -new -newkey gost2001 -pkeyopt paramset:A -nodes \
  -keyout "$work/user.key" -out "$work/user.csr" -utf8 \
  -subj "/C=RU/O=ООО \"Ромашка, плюс\"/CN=Иванов Иван Иванович/SNILS=12345678901" 2>/dev/null
openssl x509 -engine gost -req -copy_extensions copy -in "$work/user.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -set_serial 1 -days 30 -out "$work/user.pem" 2>/dev/null

echo "--- openssl x509 -nameopt RFC2253,-esc_msb (names)"
openssl x509 -engine gost -in "$work/user.pem" -noout -subject -issuer -nameopt RFC2253,-esc_msb \
  2>/dev/null

echo "--- names read from the certificate as the plug-in reads them"
"$tool" cert "$work/user.pem"

echo "--- a UUID prefixed with a transliterated first name word"
"$tool" fio "Иванов Иван Иванович"
"$tool" fio "Щукина Юлия"

echo "--- Base64 round trip"
text="Подпись GOST R 34.10-2001"
"$tool" base64 "$text" | tee "$work/base64.txt"
encoded=$(sed -n 's/^encoded: //p' "$work/base64.txt")
if [ "$(printf '%s' "$encoded" | base64 -d)" != "$text" ]; then
  echo "coreutils base64 decodes something else" >&2
  exit 1
fi
echo "coreutils base64 -d gives the same text back"

echo "--- log lines written meanwhile ($work/Dovel.log, system code page shown as UTF-8)"
iconv -f CP1251 -t UTF-8 "$work/Dovel.log"

made "a GOST CA and user certificate, names read from it, a UUID, Base64" \
  "openssl x509 -subject -issuer (names), coreutils base64 -d (Base64)"
