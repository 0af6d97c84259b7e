#!/usr/bin/env bash
# Installs every Debian package the project needs, skipping what is already there.
# Installing takes root (or sudo) and access to Debian's package archive; without them it
# says what is missing and how to install it, and stops.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  googletest libgtest-dev libgmock-dev
  libssl-dev openssl libengine-gost-openssl
  libboost-dev
  libp11-kit-dev opensc
  libmsi-dev libglib2.0-dev wixl msitools
  duktape-dev libxml2-dev
  xxd
  clang libclang-rt-14-dev clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    {
      echo "install-deps: these Debian packages are missing: ${missing[*]}"
      echo "install-deps: installing them takes root, and this user is not root and sudo is not installed."
      echo "install-deps: as root, run:  apt-get install --no-install-recommends ${missing[*]}"
    } >&2
    exit 1
  fi
  SUDO="sudo"
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get update -qq || ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  {
    echo "install-deps: apt-get could not install ${missing[*]}."
    echo "install-deps: it needs root (or sudo rights) and access to Debian's package archive (network or mirror)."
  } >&2
  exit 1
fi
