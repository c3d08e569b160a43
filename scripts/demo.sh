#!/usr/bin/env bash
# The program's main job, on this machine: builds what it needs, starts a
# local fake store on 127.0.0.1 with a generated demo release, and installs
# that release into DEST.
#
#   ./scripts/demo.sh DEST [--headless] [--seed N] [--rate-limit BYTES_PER_SECOND]
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) it opens the desktop
# window against the store, and DEST is the folder to choose in it. Without
# one, or with --headless, the headless driver installs the release into
# DEST with a live progress bar and a summary. Run it again and it finds the
# installation complete; interrupt it with Ctrl-C and run it again and it
# resumes.
#
# The program's data directory (its LOCALAPPDATA) and the store's files stay
# under build/demo in this repository; the user's own data directory is
# never used.
set -euo pipefail
usage="usage: ./scripts/demo.sh DEST [--headless] [--seed N] [--rate-limit BYTES_PER_SECOND]"
if [ "$#" -lt 1 ] || [ -z "$1" ] || [ "${1#-}" != "$1" ]; then
  echo "$usage" >&2
  exit 2
fi
# DEST is taken relative to where the command was run.
dest="$(realpath -m -- "$1")"
shift
window=1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then window=0; fi
args=()
for arg in "$@"; do
  if [ "$arg" = "--headless" ]; then window=0; else args+=("$arg"); fi
done
cd "$(dirname "$0")/.."

# Installs whatever of the build requirements is missing (quick when none is).
./scripts/setup.sh

mkdir -p build/demo
: >build/demo/build.log
build() {
  if ! "$@" >>build/demo/build.log 2>&1; then
    tail -n 40 build/demo/build.log >&2
    echo "The build failed; see build/demo/build.log" >&2
    exit 1
  fi
}
targets=(kestrune-cmd fake-store kestrune-demo)
if [ "$window" = 1 ]; then
  echo "Building the page, the window, the driver and the fake store (log: build/demo/build.log)..."
  [ -d node_modules ] || build npm ci --no-audit --no-fund
  build npm run build
  targets+=(kestrune-downloader-dev)
else
  echo "Building the driver and the fake store (log: build/demo/build.log)..."
fi
build cmake -S desktop -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
build cmake --build build/release --target "${targets[@]}"

window_args=()
if [ "$window" = 1 ]; then window_args=(--window build/release/src/window/kestrune-downloader-dev); fi
exec build/release/kestrune-demo "$dest" --work build/demo "${window_args[@]}" "${args[@]}"
