#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from what clang-format makes
# of it (.clang-format at the top). `scripts/check_format.sh --fix` rewrites them.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check_format: clang-format is missing — run scripts/setup.sh" >&2; exit 1; }

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' 2>/dev/null || find src platform tests bench fuzz -name '*.[ch]pp')
if ((${#files[@]} == 0)); then
  echo "check_format: found no C++ file under $(pwd)" >&2
  exit 1
fi
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
clang-format --dry-run --Werror "${files[@]}"
echo "clang-format: ${#files[@]} files clean"
