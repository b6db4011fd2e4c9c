#!/usr/bin/env bash
# Peak memory of the client against an answer that never ends: it must stop
# at the answer's size limit (exit 1, "bad response: answer larger than …")
# with memory bounded by that limit: 8 MiB for most answers, 8 MiB + 64 KiB a
# row for a log page (21 MiB by default, at most 256 MiB), 64 MiB for SQL.
#
#   bench/answers/run.sh [BUILD_DIR]      (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
tovak="$root/${1:-build}/tovak"
[ -x "$tovak" ] || { echo "bench: no client at $tovak — build it first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "bench: needs GNU time at /usr/bin/time" >&2; exit 2; }

# shellcheck source=SCRIPTDIR/../scratch.sh
source "$here/../scratch.sh"
python3 "$here/serve_endless.py" "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$work/port")"

missed=0
# name, goal in MiB, then the command's words
measure() {
  local name="$1" goal="$2"
  shift 2
  local status=0
  TOVAK_API_TOKEN=bench TOVAK_API="$base" HOME="$work" timeout 60 /usr/bin/time -f '%M' -o "$work/rss" \
    "$tovak" "$@" --project shop -a web >/dev/null 2>"$work/err" || status=$?
  local peak_mib=$(( $(tail -1 "$work/rss") / 1024 ))
  echo "$name  exit $status, peak ${peak_mib} MiB (goal: exit 1, at most ${goal} MiB)"
  if [ "$status" -ne 1 ] || [ "$peak_mib" -gt "$goal" ]; then missed=1; fi
}
measure "projects list          " 64 projects list
measure "logs, default page     " 48 logs --no-follow
measure "logs, 100,000-row page " 300 logs --no-follow --limit 100000
measure "logs sql               " 96 logs sql "SELECT message FROM logs"
exit "$missed"
