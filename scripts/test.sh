#!/usr/bin/env bash
# Everything from a fresh machine: packages, build, every test; then the same
# suite again built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)"

cmake -S . -B build-asan -G Ninja -DTOVAK_WERROR=ON -DTOVAK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure --timeout 600 -j "$(nproc)"

# Every parser of outside input under libFuzzer for a short while.
./fuzz/smoke.sh
