#!/usr/bin/env bash
# The local platform against hostile clients: /healthz beside 32 clients
# trickling their heads, and the server's memory under a header flood.
#
#   bench/platform/run.sh [BUILD_DIR]      (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
server="$root/${1:-build}/tovak-platform"
[ -x "$server" ] || { echo "bench: no server at $server — build it first" >&2; exit 2; }
python3 "$here/hostile.py" "$server"
