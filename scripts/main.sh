#!/usr/bin/env bash
# The main job from a fresh machine: packages, the client, then its command overview.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh -DTOVAK_BUILD_TESTS=OFF
build/tovak --help
