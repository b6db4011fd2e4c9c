#!/usr/bin/env bash
# Everything from a fresh machine: packages, build, then every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)"
