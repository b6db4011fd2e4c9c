#!/usr/bin/env bash
# The log feed on one big page, side by side with `curl | jq`: a generated
# page is served from loopback, and each contender reads, converts and prints
# all of it. `tovak logs --json` is weighed against `curl | jq -c '.[]'`
# (one compact row a line), the human lines against `curl | jq -r` printing a
# line of time, level, process/instance and message for each row. Prints the
# median wall time of each over RUNS rounds, the speed ratios, and the peak
# memory of tovak against the size of the page body.
#
#   bench/logs/run.sh [BUILD_DIR]      (default: build; the client is BUILD_DIR/tovak)
#   ROWS=100000 RUNS=3 bench/logs/run.sh build-logs
#
# Goals: --json at least 5x curl | jq -c, human at least 8x curl | jq -r, and
# peak memory at most 1.6x the page body. Exits 1 when a goal is missed.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
rows="${ROWS:-100000}"
runs="${RUNS:-3}"

for tool in curl jq python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

# shellcheck source=SCRIPTDIR/../scratch.sh
source "$here/../scratch.sh"
# shellcheck source=SCRIPTDIR/../measure.sh
source "$here/../measure.sh"
use_client "$root" "${1:-}"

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
# The human rendering's counterpart in jq: the same fields, one line a row.
jq_lines='.[] | "\(.createdAt) \(.level | ascii_upcase) \(.process)/\(.instance) \(.message)"'
"${tovak_json[@]}" >"$work/out" 2>/dev/null && check_lines "tovak --json" "$((rows + 1))"
"${tovak_human[@]}" >"$work/out" 2>/dev/null && check_lines "tovak" "$rows"
curl -s "$url" | jq -c '.[]' >"$work/out" && check_lines "curl | jq -c" "$rows"
curl -s "$url" | jq -r "$jq_lines" >"$work/out" && check_lines "curl | jq -r" "$rows"

now_ns() { date +%s%N; }
# Rounds interleave the contenders, so a busy machine slows all of them alike.
rounds=()
for _ in $(seq "$runs"); do
  start=$(now_ns); curl -s "$url" | jq -c '.[]' >/dev/null; jq_compact=$(($(now_ns) - start))
  start=$(now_ns); curl -s "$url" | jq -r "$jq_lines" >/dev/null; jq_lines_ns=$(($(now_ns) - start))
  start=$(now_ns); "${tovak_json[@]}" >/dev/null 2>&1; json_ns=$(($(now_ns) - start))
  start=$(now_ns); "${tovak_human[@]}" >/dev/null 2>&1; human_ns=$(($(now_ns) - start))
  rounds+=("$jq_compact $jq_lines_ns $json_ns $human_ns")
done
read -r jq_compact jq_lines_ns json_ns human_ns <<<"$(medians "${rounds[@]}")"

peak_kb() { /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1; cat "$work/rss"; }
rss_json="$(peak_kb "${tovak_json[@]}")"
rss_human="$(peak_kb "${tovak_human[@]}")"
rss_jq="$(peak_kb sh -c "curl -s '$url' | jq -c '.[]'")"

python3 - "$rows" "$body_bytes" "$runs" "$jq_compact" "$jq_lines_ns" "$json_ns" "$human_ns" "$rss_jq" "$rss_json" \
  "$rss_human" <<'PY'
import sys
rows, body, runs, jq_c, jq_r, tj, th, rss_jq, rss_json, rss_human = map(int, sys.argv[1:])
mb = lambda n: n / 1048576
print(f"page: {rows} rows, {mb(body):.1f} MB body; median of {runs} runs each\n")
print(f"{'':28}{'time':>9}{'speed-up':>10}{'peak memory':>14}{'vs body':>9}")
table = [("curl -s | jq -c '.[]'", jq_c, "", rss_jq), ("curl -s | jq -r (lines)", jq_r, "", None),
         ("tovak logs --json", tj, f"{jq_c / tj:.1f}x", rss_json), ("tovak logs (human)", th, f"{jq_r / th:.1f}x", rss_human)]
for name, ns, speed, kb in table:
    memory = f"{mb(kb * 1024):>11.1f} MB{kb * 1024 / body:>8.2f}x" if kb else ""
    print(f"{name:28}{ns / 1e9:>8.3f}s{speed:>10}{memory}")
speed_ok = jq_c / tj >= 5 and jq_r / th >= 8
memory_ok = max(rss_json, rss_human) * 1024 <= 1.6 * body
print(f"\nspeed goal (--json >= 5x jq -c, human >= 8x jq -r): {'met' if speed_ok else 'MISSED'}")
print(f"memory goal (<= 1.6x the page body): {'met' if memory_ok else 'MISSED'}")
sys.exit(0 if speed_ok and memory_ok else 1)
PY
