#!/usr/bin/env bash
# Times the client's site packer against the pipeline it must keep up with,
#   tar --sort=name --format=gnu -cf - DIR | zstd -9 -q -c > /dev/null
# on generated site trees, and weighs the packer's peak memory (from
# /usr/bin/time -v) against the layer it holds.
# Goals: packing time at most 1.1x the pipeline's; peak memory at most the
# layer size + 64 MiB.
#
# Usage: bench/pack/run.sh
#   BUILD_DIR=dir      where to build the driver (default: build-bench in the repository)
#   PACK_BENCH_DRIVER  an already built tovak_pack_bench to use instead
#   RUNS=n             timed runs per tree and tool; the median counts (default 3)
#   KEEP_TREES=dir     generate the trees there and keep them for the next run
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
runs=${RUNS:-3}

driver=${PACK_BENCH_DRIVER:-}
if [[ -z "$driver" ]]; then
  build=${BUILD_DIR:-$repo/build-bench}
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVAK_BUILD_TESTS=OFF >/dev/null
  if ! cmake --build "$build" --target tovak_pack_bench; then
    echo "run.sh: cannot build tovak_pack_bench — is bench/pack added to the top-level CMakeLists.txt?" >&2
    exit 1
  fi
  driver=$build/bench/tovak_pack_bench
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trees=${KEEP_TREES:-$scratch/trees}
mkdir -p "$trees"

# Text for the compressible files: C headers read like the HTML, CSS and
# JavaScript of a site as far as the compressor is concerned.
corpus=$scratch/corpus
find /usr/include -type f -name '*.h' -print0 | sort -z | xargs -0 cat | head -c $((48 << 20)) > "$corpus"
corpus_size=$(stat -c %s "$corpus")

# write_file PATH SIZE KIND: KIND is text (a slice of the corpus) or random.
write_file() {
  mkdir -p "$(dirname "$1")"
  if [[ $3 == random ]]; then
    head -c "$2" /dev/urandom > "$1"
  else
    tail -c +$((RANDOM * 1024 % (corpus_size - $2) + 1)) "$corpus" | head -c "$2" > "$1"
  fi
}

# generate NAME FILES LARGE_EVERY RANDOM_EVERY: FILES files in nested
# directories, mostly small pages and assets (up to 64 KiB), every
# LARGE_EVERY-th one a bundle or image of 3 to 8 MiB; every RANDOM_EVERY-th
# file holds incompressible bytes (0 = none).
generate() {
  local root=$trees/$1 count=$2 large_every=$3 random_every=$4 i size kind
  if [[ -d $root ]]; then return; fi
  RANDOM=7
  for ((i = 0; i < count; i++)); do
    if ((i % large_every == 0)); then size=$(((RANDOM % 6 + 3) << 20)); else size=$((RANDOM % 64 * 1024 + RANDOM % 1024)); fi
    kind=text
    if ((random_every > 0 && i % random_every == 0)); then kind=random; fi
    write_file "$root/d$((i % 37))/s$((i % 11))/f$i.$kind" "$size" "$kind"
  done
}

now_ns() { date +%s%N; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "generating trees in $trees"
generate text 3000 100 0
generate mixed 3000 100 3
generate media 600 20 1

printf '\n%-6s %6s %9s %9s %8s %8s %6s %9s %9s %s\n' tree files "tree MiB" "layer MiB" "pack s" "tar|zstd" ratio "peak MiB" "slack MiB" verdict
failed=0
for name in text mixed media; do
  tree=$trees/$name
  tar -cf - -C "$tree" . > /dev/null  # the page cache serves both contenders alike
  pack_times=() pipe_times=() peaks=()
  for ((run = 0; run < runs; run++)); do
    start=$(now_ns)
    /usr/bin/time -v -o "$scratch/time" "$driver" "$tree" > "$scratch/pack"
    pack_times+=($(($(now_ns) - start)))
    peaks+=($(awk -F': ' '/Maximum resident set size/ { print $2 }' "$scratch/time"))
    start=$(now_ns)
    tar --sort=name --format=gnu -cf - -C "$tree" . | zstd -9 -q -c > /dev/null
    pipe_times+=($(($(now_ns) - start)))
  done
  pack_ns=$(printf '%s\n' "${pack_times[@]}" | median)
  pipe_ns=$(printf '%s\n' "${pipe_times[@]}" | median)
  peak_kib=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)
  files=$(awk '/^files/ { print $2 }' "$scratch/pack")
  tree_bytes=$(awk '/^uncompressed/ { print $2 }' "$scratch/pack")
  layer_bytes=$(awk '/^layer/ { print $2 }' "$scratch/pack")
  read -r ratio slack verdict < <(awk -v p="$pack_ns" -v q="$pipe_ns" -v peak="$peak_kib" -v layer="$layer_bytes" 'BEGIN {
    ratio = p / q; slack = (peak * 1024 - layer) / 1048576
    printf "%.3f %.1f %s\n", ratio, slack, (ratio <= 1.1 && slack <= 64) ? "ok" : "MISSED"
  }')
  [[ $verdict == ok ]] || failed=1
  awk -v n="$name" -v f="$files" -v t="$tree_bytes" -v l="$layer_bytes" -v p="$pack_ns" -v q="$pipe_ns" \
      -v r="$ratio" -v k="$peak_kib" -v s="$slack" -v v="$verdict" 'BEGIN {
    printf "%-6s %6d %9.1f %9.1f %8.2f %8.2f %6.3f %9.1f %9.1f %s\n", n, f, t / 1048576, l / 1048576, p / 1e9, q / 1e9, r, k / 1024, s, v
  }'
done
exit "$failed"
