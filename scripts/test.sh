#!/usr/bin/env bash
# Everything from a fresh machine: packages, build, every test; the Release
# build (compiled only); then the same suite again built with
# AddressSanitizer and UndefinedBehaviorSanitizer.
# Every configure switches the tests on whatever an earlier command (the main
# job builds without them) left in the cache, and a run that finds no test
# fails instead of passing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/compiler_cache.sh
./scripts/setup.sh
./scripts/build.sh -DTOVAK_BUILD_TESTS=ON
ctest --test-dir build --output-on-failure --no-tests=error --timeout 300 -j "$(nproc)"

# The optimised build packagers make (-O3 warns where -O0 does not), built
# but not run: its code is the code the suite above just tested.
cmake -S . -B build-release -G Ninja -DTOVAK_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DTOVAK_BUILD_TESTS=ON \
  "${compiler_cache_args[@]}" >/dev/null
cmake --build build-release

cmake -S . -B build-asan -G Ninja -DTOVAK_WERROR=ON -DTOVAK_SANITIZE=ON -DTOVAK_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compiler_cache_args[@]}" >/dev/null
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure --no-tests=error --timeout 600 -j "$(nproc)"

# Every parser of outside input under libFuzzer for a short while.
./fuzz/smoke.sh
