#!/usr/bin/env bash
# Configures and builds into build/ (the client lands at build/tovak).
# Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DTOVAK_WERROR=ON "$@" >/dev/null
cmake --build build
