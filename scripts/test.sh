#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the web page into dist/,
# lints it and runs its unit tests, builds the back-end twice (once plain,
# once with AddressSanitizer and UndefinedBehaviorSanitizer; the back-end
# embeds dist/) and runs the whole suite on both builds, and the page's
# browser tests against the plain build. Last, it builds the fuzz harnesses
# as scripts/fuzz.sh does, so that the fuzz command keeps building.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --fuzz

jobs="$(nproc)"

# The C++ keeps the project's format (scripts/check-format.sh --fix applies it).
./scripts/check-format.sh

# The page comes first: the desktop build embeds dist/.
npm ci --no-audit --no-fund
npm run build
npm run lint
npm test

cmake -S desktop -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure

# The page in Debian's chromium, served like the window serves it, against the
# driver and the fake store just built (screenshots under build/page-screenshots).
npm run test:browser

cmake -S desktop -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON \
  -DKESTRUNE_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure

# The harnesses as afl-fuzz runs them: optimised, sanitized and instrumented,
# which warns where the other builds do not.
./scripts/build-fuzz.sh
