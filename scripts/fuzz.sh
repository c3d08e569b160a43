#!/usr/bin/env bash
# Fuzzes one reader of outside input with afl-fuzz for a number of seconds:
#
#   scripts/fuzz.sh TARGET SECONDS
#
# TARGET is one of the directories of desktop/fuzz/corpus/, whose files are
# the seeds. The harness is built by scripts/build-fuzz.sh in build/fuzz-afl;
# afl-fuzz keeps its queue, crashes and hangs in
# build/fuzz-afl/findings/TARGET/default/ and resumes from them on the next
# run. Replay a finding with the plain harness:
#   build/release/fuzz/fuzz_TARGET FILE
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 TARGET SECONDS   (targets: $(ls desktop/fuzz/corpus | tr '\n' ' '))" >&2
  exit 2
}
[ $# -eq 2 ] || usage
target="$1"
seconds="$2"
[ -d "desktop/fuzz/corpus/$target" ] || usage
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage

./scripts/setup.sh --fuzz

./scripts/build-fuzz.sh "$target"

build=build/fuzz-afl
case "$target" in
  url) dictionary=desktop/fuzz/dict/url.dict ;;
  base64) dictionary= ;;
  manifest_key) dictionary=desktop/fuzz/dict/manifest_key.dict ;;
  *) dictionary=desktop/fuzz/dict/json.dict ;;
esac

findings="$build/findings/$target"
mkdir -p "$findings"
# The harness's sanitizers stop the process on the first fault, so that
# afl-fuzz sees a crash; leaks are not looked for inside the persistent loop.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_AUTORESUME=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
afl-fuzz -V "$seconds" -t 1000 -i "desktop/fuzz/corpus/$target" -o "$findings" \
  ${dictionary:+-x "$dictionary"} -- "$build/fuzz/fuzz_$target"

stats="$findings/default/fuzzer_stats"
echo "== $target"
grep -E '^(execs_done|execs_per_sec|corpus_count|edges_found|bitmap_cvg|saved_crashes|saved_hangs|stability) ' "$stats"
found=$(find "$findings/default/crashes" "$findings/default/hangs" -type f -name 'id:*' | wc -l)
if [ "$found" -gt 0 ]; then
  echo "findings:"
  find "$findings/default/crashes" "$findings/default/hangs" -type f -name 'id:*'
  exit 1
fi
