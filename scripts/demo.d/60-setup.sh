#!/usr/bin/env bash
# The setup program end to end: a plug-in package built with wixl, a provider setup program,
# the dialogs answered from a script, msiexec's command line and the result; then a second run
# that finds the installed version.
set -euo pipefail
# shellcheck source=../demo-lib.sh
. "$DOVEL_DEMO_LIB"
work="$DOVEL_DEMO_DIR/setup"
media="$work/media"
mkdir -p "$media/pkg" "$media/csp" "$work/tmp"
export DOVEL_MSI_HOME="$work/msi" DOVEL_REGISTRY="$work/registry" DOVEL_ANSWERS="$work/answers"
export DOVEL_WIN_RECORD="$work/system-record" DOVEL_WIN_SYSTEM_DIR="$DOVEL_OUT_DIR" TMP="$work/tmp"

echo "--- building the plug-in package 1.0.10 with wixl"
wixl -D Version=1.0.10 -o "$media/pkg/trelmix-1.0.10-x64.msi" "$DOVEL_OUT_DIR/examples/plugin.wxs"
msiinfo export "$media/pkg/trelmix-1.0.10-x64.msi" Property | grep -E '^Product(Code|Version)'

echo "--- a provider setup program (csp\\Setup.exe) that shows what it was given"
cp "$DOVEL_OUT_DIR/examples/provider-setup" "$media/csp/Setup.exe"

cd "$media"
echo "--- first run: signsetup -csp -CSPArgs \"LICENSE=demo\" -selectDlg, msiexec asking for a reboot (3010)"
cp "$DOVEL_OUT_DIR/examples/answers" "$DOVEL_ANSWERS"
rc=0
DOVEL_MSIEXEC_EXIT=3010 "$DOVEL_OUT_DIR/signsetup" -csp -CSPArgs "LICENSE=demo" -selectDlg 2>&1 || rc=$?
echo "--- exit status $rc"
echo "--- msiexec command line:"
grep '^msiexec ' "$DOVEL_MSI_HOME/calls.log" | sed 's/^msiexec /    /'
echo "--- installed products (code, version, package, name, features):"
sed 's/^/    /' "$DOVEL_MSI_HOME/products"
echo "--- the reboot that was asked for (recorded, not done):"
sed 's/^/    /' "$DOVEL_WIN_RECORD"

echo "--- second run: signsetup finds version 1.0.10 installed and asks; the answer is No"
printf 'messagebox yes\nmessagebox no\n' >"$DOVEL_ANSWERS"
rc=0
"$DOVEL_OUT_DIR/signsetup" 2>&1 || rc=$?
echo "--- exit status $rc; msiexec runs so far: $(grep -c '^msiexec ' "$DOVEL_MSI_HOME/calls.log")"

made "plug-in package 1.0.10 (wixl) installed by signsetup with the provider setup; a second run declined" \
  "msiinfo (package), the msiexec stand-in's record of calls and products"
