#!/usr/bin/env bash
# ./bench/profile_signature.sh [CALLS]   where the CPU time of a token signature goes
# Builds dovel-page and what it loads without sanitizers, makes a soft token with a key and a
# certificate in a temporary folder, records a page that calls zlgSignData CALLS times (default
# 50) with `perf record --call-graph dwarf`, and prints the share of the samples whose call chain
# unwinds to main (perf copies a bounded piece of the stack, so a deep chain may stop short), then
# each step of a signature, the functions it calls included, as a share of those unwound samples
# and of all samples. Needs perf (Debian: linux-perf); nothing else here does. BUILD_DIR overrides
# the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-$(pwd)/build}
calls=${1:-50}
case "$calls" in
  ''|*[!0-9]*|0) echo "profile_signature.sh: CALLS must be a whole number above 0" >&2; exit 2 ;;
esac
if ! command -v perf >/dev/null; then
  echo "profile_signature.sh: perf is not installed (apt-get install linux-perf)" >&2
  exit 2
fi

cmake -S . -B "$build_dir" -DDOVEL_ASAN=OFF >&2
cmake --build "$build_dir" -j"$(nproc)" --target bench_plugin >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export DOVEL_TOKEN_DIR=$work/tokens DOVEL_CAPI_HOME=$work/capi DOVEL_ANSWERS=$work/answers TMPDIR=$work
bash tests/plugin/make_keys.sh "$build_dir/out" "$work/keys" >/dev/null
cat >"$work/sign.html" <<PAGE
<html><body><object id='p' type='application/x-dovel'></object><script>
var p = document.getElementById('p');
for (var i = 0; i < $calls; i++) {
  if (p.zlgSignData(1, '1', '12345678', 'A payment order of 1000 roubles', 0) === '') {
    console.log('FAILED ' + p.zlgErrorCode); break;
  }
}
</script></body></html>
PAGE
perf record -F 1000 --call-graph dwarf -o "$work/perf.data" "$build_dir/out/dovel-page" "$work/sign.html" \
  >"$work/page.log" 2>"$work/perf.log" || { cat "$work/perf.log" "$work/page.log" >&2; exit 1; }
if grep -q FAILED "$work/page.log"; then
  cat "$work/page.log" >&2
  exit 1
fi
perf report -i "$work/perf.data" --children --sort sym -g none --percent-limit 0 2>/dev/null >"$work/report.txt"

# The per cent of all samples in a function and below it, without the sign; 0 when no sample
# was taken there.
share() {
  awk -v sym="$1" '$3 == "[.]" && substr($0, index($0, "[.] ") + 4) == sym { sub(/%/, "", $1); print $1; found = 1; exit }
                   END { if (!found) print "0.00" }' "$work/report.txt"
}
seconds=$(awk -F': ' '/^# Event count/ { gsub(/,/, "", $2); printf "%.2f", $2 / 1e9; exit }' "$work/report.txt")
unwound=$(share main)
echo "cores (nproc): $(nproc); $calls signatures; $seconds s of CPU time sampled (cpu-clock, 1000 Hz)"
echo "samples whose call chain unwinds to main: $unwound%"
printf '%-62s %9s %9s\n' "step (CPU samples in it and below it)" "unwound" "all"
# A step below main is a share of the unwound samples, and a smaller share of all of them; the
# process start comes before main and is a share of all samples only.
while IFS='|' read -r label symbol; do
  all=$(share "$symbol")
  if [ "$symbol" = _dl_start ]; then
    part=-
  else
    part=$(awk -v s="$all" -v u="$unwound" 'BEGIN { if (u > 0) printf "%.2f%%", 100 * s / u; else print "-" }')
  fi
  printf '%-62s %9s %9s\n' "$label" "$part" "$all%"
done <<'STEPS'
zlgSignData, whole calls|DovelAPI::zlgSignData
  C_Login|dovel::softtoken::(anonymous namespace)::Login
    PIN check: PKCS5_PBKDF2_HMAC|PKCS5_PBKDF2_HMAC
  PKCS#7 signature (vendor extension over the GOST module)|dovel::softtoken::extensionPkcs7Sign
    GOST R 34.10-2001 signing of the hash|dovel::softtoken::signHash
  plug-in log lines|TokenApi::log
  slot selection (token information of each slot)|TokenApi::selectSlot
  session opened|TokenApi::openSlotSession
  key and certificate found|TokenApi::findObjects
  token state folder lock|dovel::softtoken::DirectoryLock::DirectoryLock
  token file looked at again (stat, reread if changed)|dovel::softtoken::refreshSlot
  token file written|dovel::softtoken::saveToken
process start (dynamic loader)|_dl_start
STEPS
