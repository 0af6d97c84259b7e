#!/usr/bin/env bash
# Helpers for the demonstration's sections (scripts/demo.d/*.sh); each section sources this file
# through $DOVEL_DEMO_LIB.

# A heading for the next step.
step() { echo; echo "--- $*"; }

# One line of the closing summary: what this section made, and which peer verified it.
#   made "a detached PKCS#7 signature" "openssl cms -verify"
made() { printf '%s\t%s\t%s\n' "$DOVEL_DEMO_SECTION" "$1" "$2" >>"$DOVEL_DEMO_SUMMARY"; }

# Runs a command that must be refused; its message is shown as the expected refusal.
# A command that succeeds stops the demo.
#   expect_refusal "a wrong PIN" tool sign ...
expect_refusal() {
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then
    printf '%s\n' "$out"
    echo "UNEXPECTED: $what was accepted" >&2
    exit 1
  fi
  printf '%s\n' "$out" | sed 's/^/    /'
  echo "refused as expected: $what"
}
