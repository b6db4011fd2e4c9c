#!/usr/bin/env bash
# `tovak status --json` (two requests: the project's apps, then the app)
# side by side with two `curl -s` runs of the same URLs, over plain HTTP and
# over HTTPS, against a loopback server (serve_app.py) that answers at once.
# Both contenders trust the same throwaway certificate. Three rounds of RUNS
# runs each, interleaved; the median round counts.
#
#   bench/status/run.sh [BUILD_DIR]      (default: build)
# Goals: at most 0.65x over HTTP and 0.70x over HTTPS. Exits 1 when missed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
runs="${RUNS:-100}"

# shellcheck source=SCRIPTDIR/../scratch.sh
source "$here/../scratch.sh"
# shellcheck source=SCRIPTDIR/../measure.sh
source "$here/../measure.sh"
use_client "$root" "${1:-}"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/server.key" -out "$work/server.crt" 2>/dev/null

# shellcheck disable=SC2317 # called through repeat_ns
status_once() {
  SSL_CERT_FILE="$work/server.crt" TOVAK_API_TOKEN=bench TOVAK_API="$base" HOME="$work" \
    "$tovak" status --json --project shop -a web
}
# shellcheck disable=SC2317 # called through repeat_ns
curl_twice() {
  curl -s --cacert "$work/server.crt" -H 'Authorization: Bearer bench' "$base/v1/projects/shop/apps"
  curl -s --cacert "$work/server.crt" -H 'Authorization: Bearer bench' "$base/v1/projects/shop/apps/a1"
}

missed=0
# scheme, goal, then the server's extra arguments
measure() {
  local scheme="$1" goal="$2"
  shift 2
  rm -f "$work/port"
  python3 "$here/serve_app.py" "$work/port" "$@" &
  server=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  base="$scheme://127.0.0.1:$(cat "$work/port")"
  status_once | grep -q '"phase":"Running"' || { echo "bench: status over $scheme did not answer" >&2; exit 1; }
  local rounds=()
  for _ in 1 2 3; do rounds+=("$(repeat_ns "$runs" status_once) $(repeat_ns "$runs" curl_twice)"); done
  local status_ns curl_ns
  read -r status_ns curl_ns <<<"$(medians "${rounds[@]}")"
  printf 'tovak status --json, %-5s %sx two curl -s runs (%s ms against %s ms; goal: at most %sx)\n' "$scheme" \
    "$(ratio "$status_ns" "$curl_ns")" "$(per_run_ms "$status_ns" "$runs")" "$(per_run_ms "$curl_ns" "$runs")" "$goal"
  at_most "$(ratio "$status_ns" "$curl_ns")" "$goal" || missed=1
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
}
measure http 0.65
measure https 0.70 "$work/server.crt" "$work/server.key"
exit "$missed"
