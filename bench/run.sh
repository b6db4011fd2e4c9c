#!/usr/bin/env bash
# Every benchmark in one run, each printed as a ratio measured side by side:
# start-up against /bin/true, `status --json` (two requests) against two curl
# runs of the same URLs, then packing, log rendering, the peak memory
# against an answer that never ends, and the local platform beside slow and
# flooding clients.
#
#   bench/run.sh [BUILD_DIR]      (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-build}"
tovak="$root/$build/tovak"
runs="${RUNS:-200}"
[ -x "$tovak" ] || { echo "bench: no client at $tovak — build it first" >&2; exit 2; }

# Wall seconds for `runs` repetitions of a command.
repeat() {
  local start end
  start=$(date +%s.%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1; done
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }

# shellcheck source=SCRIPTDIR/scratch.sh
source "$here/scratch.sh"

echo "== start-up ($runs runs each)"
true_time=$(repeat /bin/true)
version_time=$(repeat "$tovak" --version)
sizes_time=$(repeat "$tovak" sizes --json)
echo "tovak --version      $(ratio "$version_time" "$true_time")x /bin/true ($(ratio "$version_time*1000" "$runs") ms each)"
echo "tovak sizes --json   $(ratio "$sizes_time" "$true_time")x /bin/true ($(ratio "$sizes_time*1000" "$runs") ms each)"

echo "== status --json against two curl runs"
python3 "$here/status/serve_app.py" "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$work/port")"
status_once() { TOVAK_API_TOKEN=bench TOVAK_API="$base" HOME="$work" "$tovak" status --json --project shop -a web; }
curl_twice() {
  curl -s -H 'Authorization: Bearer bench' "$base/v1/projects/shop/apps"
  curl -s -H 'Authorization: Bearer bench' "$base/v1/projects/shop/apps/a1"
}
status_once | grep -q '"phase":"Running"' || { echo "bench: status did not answer" >&2; exit 1; }
status_time=$(repeat status_once)
curl_time=$(repeat curl_twice)
echo "tovak status --json  $(ratio "$status_time" "$curl_time")x two curl runs (goal: at most 1.00x)"

echo "== packing"
"$here/pack/run.sh" || echo "(packing benchmark reported a miss)"
echo "== log rendering"
"$here/logs/run.sh" "$build" || echo "(log benchmark reported a miss)"
echo "== peak memory against an endless answer"
"$here/answers/run.sh" "$build" || echo "(endless-answer benchmark reported a miss)"
echo "== the local platform against hostile clients"
"$here/platform/run.sh" "$build" || echo "(hostile-client benchmark reported a miss)"
