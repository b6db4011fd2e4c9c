#!/usr/bin/env bash
# The main job from a fresh machine: packages, the client and the local
# platform, then the golden path walked against it.
set -euo pipefail
cd "$(dirname "$0")/.."
exec ./scripts/demo.sh
