#!/usr/bin/env bash
# Installs every Debian package that building and testing need, the tools
# that make and mount file systems among them (the tests mount ext4, xfs and
# btrfs images of their own). Safe to run again: apt-get skips what is
# already installed. With --fuzz, also what scripts/fuzz.sh needs; with
# --bench, the reference tools the benchmarks run beside the program (rsync;
# curl and sha256sum are installed anyway).
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ca-certificates
  libcurl4-openssl-dev libssl-dev openssl libsqlite3-dev nlohmann-json3-dev
  libbrotli-dev libcpp-httplib-dev libglib2.0-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl chromium clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb
  e2fsprogs xfsprogs btrfs-progs util-linux mount
)
for option in "$@"; do
  case "$option" in
    --fuzz) PACKAGES+=(afl++) ;;
    --bench) PACKAGES+=(rsync) ;;
    *) echo "setup.sh: unknown option $option (--fuzz, --bench)" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! command -v node >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
