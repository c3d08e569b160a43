#!/usr/bin/env bash
# The program's main job, on this machine: builds what it needs, starts a
# local fake store on 127.0.0.1 with a generated demo release, and installs
# that release with the headless driver into DEST, with a live progress bar
# and a summary. Run it again and it finds the installation complete;
# interrupt it with Ctrl-C and run it again and it resumes.
#
#   ./scripts/demo.sh DEST [--seed N] [--rate-limit BYTES_PER_SECOND]
#
# The driver's data directory (its LOCALAPPDATA) and the store's files stay
# under build/demo in this repository; the user's own data directory is
# never used.
set -euo pipefail
if [ "$#" -lt 1 ] || [ -z "$1" ] || [ "${1#-}" != "$1" ]; then
  echo "usage: ./scripts/demo.sh DEST [--seed N] [--rate-limit BYTES_PER_SECOND]" >&2
  exit 2
fi
# DEST is taken relative to where the command was run.
dest="$(realpath -m -- "$1")"
shift
cd "$(dirname "$0")/.."

# Installs whatever of the build requirements is missing (quick when none is).
./scripts/setup.sh

mkdir -p build/demo
echo "Building the driver and the fake store (log: build/demo/build.log)..."
if ! { cmake -S desktop -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build/release --target kestrune-cmd fake-store kestrune-demo; } >build/demo/build.log 2>&1; then
  tail -n 40 build/demo/build.log >&2
  echo "The build failed; see build/demo/build.log" >&2
  exit 1
fi

exec build/release/kestrune-demo "$dest" --work build/demo "$@"
