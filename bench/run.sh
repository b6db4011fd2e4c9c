#!/usr/bin/env bash
# Every benchmark in one run, each printed as a ratio measured side by side:
# start-up against `curl --version`, `status --json` (two requests) against
# two curl runs of the same URLs over HTTP and HTTPS, packing against
# `tar | zstd -9 -T0`, log rendering against `curl | jq`, the peak memory
# against an answer that never ends, the local platform beside slow and
# flooding clients, and the local platform on podman (deploy to first 200,
# the app URL against the container itself). Each script says how it
# measures; wall-clock ratios mean most on a quiet machine (load average
# below about 1.5 on 2 cores).
#
#   bench/run.sh [BUILD_DIR]      (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build}"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== start-up"
"$here/startup/run.sh" "$build" || echo "(start-up benchmark reported a miss)"
echo "== status --json against two curl runs"
"$here/status/run.sh" "$build" || echo "(status benchmark reported a miss)"
echo "== packing"
"$here/pack/run.sh" || echo "(packing benchmark reported a miss)"
echo "== log rendering"
"$here/logs/run.sh" "$build" || echo "(log benchmark reported a miss)"
echo "== peak memory against an endless answer"
"$here/answers/run.sh" "$build" || echo "(endless-answer benchmark reported a miss)"
echo "== the local platform against hostile clients"
"$here/platform/run.sh" "$build" || echo "(hostile-client benchmark reported a miss)"
echo "== the local platform on podman"
"$here/podman/run.sh" "$build" || echo "(podman benchmark reported a miss)"
