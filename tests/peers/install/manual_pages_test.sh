#!/usr/bin/env bash
# The manual pages as man shows them: each page renders without a warning
# from groff (the check Debian's lintian makes, on a UTF-8 and on an ASCII
# terminal), lexgrog reads its NAME line for the whatis database, and the text
# shows the characters the pages are written with.
set -euo pipefail
man_dir=$1
fail() { echo "manual_pages_test: $*" >&2; exit 1; }
for tool in man lexgrog groff; do
  command -v "$tool" >/dev/null || fail "$tool is missing — run scripts/setup.sh"
done

pages=("$man_dir"/*.1.gz)
[ -e "${pages[0]}" ] || fail "no pages in $man_dir"
for name in tovak tovak-deploy tovak-logs-sql tovak-secrets-set docker-credential-tovak; do
  [ -s "$man_dir/$name.1.gz" ] || fail "no page $name.1.gz"
done

for page in "${pages[@]}"; do
  for device in utf8 ascii; do
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "-T$device" -Z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page") on $device: $warnings"
  done
  lexgrog "$page" | grep -q ': ".* - .' || fail "$(basename "$page"): no whatis entry: $(lexgrog "$page")"
done

# The text with every run of white space made one space, so phrases can be
# found across line breaks.
render() { LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$man_dir/$1.1.gz" 2>/dev/null | col -b | tr -s ' \t\n' ' '; }
text=$(render tovak)
for expected in "The tovak CLI — deploy apps" "stream events → converged" "budget_exhausted" "NO_COLOR" \
                "/.config/tovak/credentials.json" "app.toml's project"; do
  grep -qF -- "$expected" <<<"$text" || fail "tovak(1) does not show: $expected"
done
if grep -q '???\|�' <<<"$text"; then fail "tovak(1) shows characters it could not render"; fi
# A command without an about text keeps a paragraph of its own.
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$man_dir/tovak.1.gz" 2>/dev/null | col -b | grep -A1 -E '^ +projects$' |
  grep -qE '^\s+tovak projects use\|list\. See tovak-projects\(1\)\.$' || fail "tovak(1) runs the projects entry into another"
text=$(render tovak-pg-create)
for expected in "--security-group SG" "(ADR-0061 §2" "Omit ⇒ no VIP-level filtering" "[default: postgres]"; do
  grep -qF -- "$expected" <<<"$text" || fail "tovak-pg-create(1) does not show: $expected"
done
echo "manual pages: ${#pages[@]} render cleanly"
