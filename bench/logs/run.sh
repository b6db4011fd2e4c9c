#!/usr/bin/env bash
# The log feed on one big page, side by side with `curl | jq`: a generated
# page is served from loopback, and each contender reads, converts and prints
# all of it. Prints the best wall time of each, the speed ratios, and the
# peak memory of tovak against the size of the page body.
#
#   bench/logs/run.sh [BUILD_DIR]      (default: build; the client is BUILD_DIR/tovak)
#   ROWS=100000 RUNS=3 bench/logs/run.sh build-logs
#
# Goals: at least 3x faster than curl | jq in both modes, and peak memory at
# most 4x the page body. Exits 1 when a goal is missed.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
tovak="$root/${1:-build}/tovak"
rows="${ROWS:-100000}"
runs="${RUNS:-3}"

for tool in curl jq python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
[ -x "$tovak" ] || { echo "bench: no client at $tovak — build it first" >&2; exit 2; }

# shellcheck source=SCRIPTDIR/../scratch.sh
source "$here/../scratch.sh"

python3 "$here/gen_page.py" "$rows" >"$work/page.json"
python3 "$here/serve_page.py" "$work/page.json" "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port="$(cat "$work/port")"
url="http://127.0.0.1:$port/v1/logs"
body_bytes="$(stat -c %s "$work/page.json")"

mkdir -p "$work/home"
export HOME="$work/home" TOVAK_API_TOKEN=bench TOVAK_API="http://127.0.0.1:$port"
tovak_json=("$tovak" logs --no-follow --json --limit "$rows" --project bench -a web)
tovak_human=("$tovak" logs --no-follow --limit "$rows" --project bench -a web)

# Every contender must print the whole page before its time means anything.
check_lines() {
  local name="$1" expected="$2" actual
  actual="$(wc -l <"$work/out")"
  if [ "$actual" -lt "$expected" ]; then
    echo "bench: $name printed $actual lines, expected at least $expected" >&2
    exit 2
  fi
}
"${tovak_json[@]}" >"$work/out" 2>/dev/null && check_lines "tovak --json" "$((rows + 1))"
"${tovak_human[@]}" >"$work/out" 2>/dev/null && check_lines "tovak" "$rows"
curl -s "$url" | jq -c '.[]' >"$work/out" && check_lines "curl | jq" "$rows"

now_ns() { date +%s%N; }
best_jq=""; best_json=""; best_human=""
keep_best() {  # variable name, elapsed ns
  local current="${!1}"
  if [ -z "$current" ] || [ "$2" -lt "$current" ]; then printf -v "$1" '%s' "$2"; fi
}
# Rounds interleave the contenders, so a busy machine slows all of them alike.
for _ in $(seq "$runs"); do
  start=$(now_ns); curl -s "$url" | jq -c '.[]' >/dev/null; keep_best best_jq $(($(now_ns) - start))
  start=$(now_ns); "${tovak_json[@]}" >/dev/null 2>&1; keep_best best_json $(($(now_ns) - start))
  start=$(now_ns); "${tovak_human[@]}" >/dev/null 2>&1; keep_best best_human $(($(now_ns) - start))
done

peak_kb() { /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1; cat "$work/rss"; }
rss_json="$(peak_kb "${tovak_json[@]}")"
rss_human="$(peak_kb "${tovak_human[@]}")"
rss_jq="$(peak_kb sh -c "curl -s '$url' | jq -c '.[]'")"

python3 - "$rows" "$body_bytes" "$runs" "$best_jq" "$best_json" "$best_human" "$rss_jq" "$rss_json" "$rss_human" <<'PY'
import sys
rows, body, runs, jq, tj, th, rss_jq, rss_json, rss_human = map(int, sys.argv[1:])
mb = lambda n: n / 1048576
print(f"page: {rows} rows, {mb(body):.1f} MB body; best of {runs} runs each\n")
print(f"{'':28}{'time':>9}{'vs curl | jq':>15}{'peak memory':>14}{'vs body':>9}")
table = [("curl -s | jq -c '.[]'", jq, rss_jq), ("tovak logs --json", tj, rss_json), ("tovak logs (human)", th, rss_human)]
for name, ns, kb in table:
    print(f"{name:28}{ns / 1e9:>8.3f}s{jq / ns:>14.1f}x{mb(kb * 1024):>11.1f} MB{kb * 1024 / body:>8.2f}x")
speed_ok = jq / tj >= 3 and jq / th >= 3
memory_ok = max(rss_json, rss_human) * 1024 <= 4 * body
print(f"\nspeed goal (>= 3x curl | jq in both modes): {'met' if speed_ok else 'MISSED'}")
print(f"memory goal (<= 4x the page body): {'met' if memory_ok else 'MISSED'}")
sys.exit(0 if speed_ok and memory_ok else 1)
PY
