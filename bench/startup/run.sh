#!/usr/bin/env bash
# Start-up side by side: `tovak --version` against `curl --version`, the
# client and its libraries getting ready against libcurl and its own.
# `tovak sizes --json` (parse, build JSON, print; no network) is shown
# against /bin/true for scale. Three rounds of RUNS runs each, the
# contenders interleaved so a busy machine slows them alike; the median
# round counts.
#
#   bench/startup/run.sh [BUILD_DIR]      (default: build)
# Goal: --version at most 0.80x curl --version. Exits 1 when it is missed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
runs="${RUNS:-200}"

# shellcheck source=SCRIPTDIR/../measure.sh
source "$here/../measure.sh"
use_client "$root" "${1:-}"

rounds=()
for _ in 1 2 3; do
  rounds+=("$(repeat_ns "$runs" "$tovak" --version) $(repeat_ns "$runs" curl --version) \
$(repeat_ns "$runs" "$tovak" sizes --json) $(repeat_ns "$runs" /bin/true)")
done
read -r version curl_version sizes true_time <<<"$(medians "${rounds[@]}")"
echo "tovak --version     $(ratio "$version" "$curl_version")x curl --version ($(per_run_ms "$version" "$runs") ms against $(per_run_ms "$curl_version" "$runs") ms; goal: at most 0.80x)"
echo "tovak sizes --json  $(ratio "$sizes" "$true_time")x /bin/true ($(per_run_ms "$sizes" "$runs") ms against $(per_run_ms "$true_time" "$runs") ms)"
at_most "$(ratio "$version" "$curl_version")" 0.80
