#!/usr/bin/env bash
# Checks that the C++ tracked by git follows .clang-format:
#
#   scripts/check-format.sh         lists every difference and fails if any
#   scripts/check-format.sh --fix   rewrites the files in place instead
#
# Generated tables (*.inc) are left as their generator writes them.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
for option in "$@"; do
  case "$option" in
    --fix) fix=1 ;;
    *) echo "check-format.sh: unknown option $option (--fix)" >&2; exit 2 ;;
  esac
done

if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format.sh: clang-format is missing (scripts/setup.sh installs it)" >&2
  exit 2
fi

mapfile -d '' files < <(git ls-files -z -- '*.h' '*.cpp')
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-format.sh: no C++ files tracked" >&2
  exit 2
fi

if [ "$fix" = 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 clang-format -i --style=file
elif ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 clang-format --dry-run --Werror --style=file; then
  echo "check-format.sh: the files above differ from .clang-format (scripts/check-format.sh --fix rewrites them)" >&2
  exit 1
fi
