#!/usr/bin/env bash
# Builds the fuzz targets into build-fuzz and runs each one, JOBS at a time,
# for SECONDS, starting from a scratch copy of its seeds in fuzz/corpus/<target>
# so the seeds in the repository stay as they are. Exits non-zero when any
# target crashes, hangs or breaks an invariant.
#
#   fuzz/run_targets.sh RUN SECONDS JOBS [target...]     (all targets by default)
#
# Per target, build-fuzz/fuzz-RUN/<target>/ keeps the log, the grown corpus
# and any crash-*/timeout-*/oom-* input; a failing input belongs in
# fuzz/corpus/<target>/ once the bug is fixed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build="$repo/build-fuzz"

run_one() {
  local runs=$1 target=$2 seconds=$3
  local out="$runs/$target"
  rm -rf "$out"
  mkdir -p "$out/corpus"
  cp -R "$repo/fuzz/corpus/$target/." "$out/corpus/"
  if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$out/" "$out/corpus" >"$out/log" 2>&1; then
    echo "ok      $target: $(grep -E '^#[0-9]+.*DONE' "$out/log" | tail -n 1)"
  else
    echo "FAILED  $target: see $out/log"
    grep -E '^(==[0-9]+==ERROR|fuzz invariant broken|SUMMARY|.*Test unit written)' "$out/log" | head -n 5 || true
    return 1
  fi
}

if [[ ${1:-} == --one ]]; then
  run_one "$2" "$3" "$4"
  exit
fi

usage="usage: run_targets.sh RUN SECONDS JOBS [target...]"
runs="$build/fuzz-${1:?$usage}"
seconds=${2:?$usage}
jobs=${3:?$usage}
shift 3
if (($# == 0)); then
  targets=("$repo"/fuzz/corpus/*/)
  targets=("${targets[@]%/}")
  set -- "${targets[@]##*/}"
fi

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTOVAK_FUZZ=ON -DTOVAK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target fuzz_targets

mkdir -p "$runs"
printf '%s\n' "$@" | xargs -P "$jobs" -I{} "$0" --one "$runs" {} "$seconds"
