#!/usr/bin/env bash
# Runs shellcheck over every shell script of the repository: each file whose first
# line is a sh or bash shebang, or `# shellcheck shell=…` for one that is only
# sourced. Build folders and .git are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v shellcheck >/dev/null || { echo "lint_shell: shellcheck is missing — run scripts/setup.sh" >&2; exit 1; }

scripts=()
while IFS= read -r -d '' file; do
  IFS= read -r first_line < "$file" || true
  if [[ $first_line =~ ^\#!.*[/\ ](ba|da)?sh(\ |$) || $first_line == "# shellcheck shell="* ]]; then
    scripts+=("$file")
  fi
done < <(find . \( -path ./.git -o -path './build*' \) -prune -o -type f -print0)

if ((${#scripts[@]} == 0)); then
  echo "lint_shell: found no shell script under $(pwd)" >&2
  exit 1
fi
shellcheck --external-sources "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts clean"
