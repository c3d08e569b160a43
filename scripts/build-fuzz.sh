#!/usr/bin/env bash
# Builds fuzz harnesses as afl-fuzz runs them (scripts/fuzz.sh): optimised,
# under AddressSanitizer and UndefinedBehaviorSanitizer, with GCC's block
# callbacks and AFL++'s runtime, in build/fuzz-afl. Needs afl++
# (scripts/setup.sh --fuzz).
#
#   scripts/build-fuzz.sh [TARGET...]
#
# With no TARGET, every harness (the directories of desktop/fuzz/corpus/):
# the test command builds them all, so that code only this build rejects
# cannot land.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets < <(ls desktop/fuzz/corpus)
fi

build=build/fuzz-afl
cmake -S desktop -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_BENCH=OFF \
  -DKESTRUNE_SANITIZE=ON -DKESTRUNE_FUZZ_AFL=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
