#!/usr/bin/env bash
# Configures and builds into build/ (the client lands at build/tovak).
# Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/compiler_cache.sh
cmake -S . -B build -G Ninja -DTOVAK_WERROR=ON "${compiler_cache_args[@]}" "$@" >/dev/null
cmake --build build
