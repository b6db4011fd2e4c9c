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
# (head stops reading early, which must not count as a failure.)
(set +o pipefail; find /usr/include -type f -name '*.h' -print0 | sort -z | xargs -0 cat 2>/dev/null |
  head -c $((48 << 20)) > "$corpus")
corpus_size=$(stat -c %s "$corpus")

# write_file PATH SIZE KIND: KIND is text (a slice of the corpus) or random.
write_file() {
  mkdir -p "$(dirname "$1")"
  if [[ $3 == random ]]; then
    head -c "$2" /dev/urandom > "$1"
  else
    dd if="$corpus" of="$1" iflag=skip_bytes,count_bytes skip=$((RANDOM * 1024 % (corpus_size - $2))) count="$2" \
       bs=1M status=none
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
    if ((i % large_every == 0)); then
      size=$(((RANDOM % 6 + 3) << 20))
    else
      size=$((RANDOM % 64 * 1024 + RANDOM % 1024))
    fi
    kind=text
    if ((random_every > 0 && i % random_every == 0)); then kind=random; fi
    write_file "$root/d$((i % 37))/s$((i % 11))/f$i.$kind" "$size" "$kind"
  done
}

now_ns() { date +%s%N; }

echo "generating trees in $trees"
generate text 3000 100 0
generate mixed 3000 100 3
generate media 600 20 1

# Wall time is the goal. On a machine shared with other work the pipeline's
# three threads (tar, zstd's reader, zstd's worker) win more of the CPU than
# the packer's one, so CPU time (user + system, all processes) is shown too.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-6s %5s %8s %8s | %7s %7s %5s | %7s %7s %5s | %8s %8s | %s\n' tree files "tree MiB" "layer" \
  "pack s" "pipe s" ratio "pack cpu" "pipe cpu" ratio "peak MiB" "slack" verdict
failed=0
for name in text mixed media; do
  tree=$trees/$name
  tar -cf - -C "$tree" . > /dev/null  # the page cache serves both contenders alike
  rows=()
  for ((run = 0; run < runs; run++)); do
    start=$(now_ns)
    /usr/bin/time -f '%U %S %M' -o "$scratch/pack-time" "$driver" "$tree" > "$scratch/pack"
    pack_ns=$(($(now_ns) - start))
    start=$(now_ns)
    # shellcheck disable=SC2016 # the inner shell expands $1
    /usr/bin/time -f '%U %S' -o "$scratch/pipe-time" \
      bash -c 'tar --sort=name --format=gnu -cf - -C "$1" . | zstd -9 -q -c > /dev/null' _ "$tree"
    pipe_ns=$(($(now_ns) - start))
    rows+=("$pack_ns $pipe_ns $(cat "$scratch/pack-time") $(cat "$scratch/pipe-time")")
  done
  files=$(awk '/^files/ { print $2 }' "$scratch/pack")
  tree_bytes=$(awk '/^uncompressed/ { print $2 }' "$scratch/pack")
  layer_bytes=$(awk '/^layer/ { print $2 }' "$scratch/pack")
  # Per column the median over the runs; memory is the largest peak.
  line=$(printf '%s\n' "${rows[@]}" | awk -v name="$name" -v files="$files" -v tree="$tree_bytes" -v layer="$layer_bytes" '
    function median(column,   i, n, v, t) {
      for (i = 1; i <= NR; i++) v[i] = row[i, column]
      for (i = 2; i <= NR; i++) for (n = i; n > 1 && v[n - 1] > v[n]; n--) { t = v[n]; v[n] = v[n - 1]; v[n - 1] = t }
      return v[int((NR + 1) / 2)]
    }
    { row[NR, 1] = $1 / 1e9; row[NR, 2] = $2 / 1e9; row[NR, 3] = $3 + $4; row[NR, 5] = $6 + $7
      if ($5 > peak) peak = $5 }
    END {
      pack = median(1); pipe = median(2); pack_cpu = median(3); pipe_cpu = median(5)
      slack = (peak * 1024 - layer) / 1048576
      verdict = (pack / pipe <= 1.1 && slack <= 64) ? "ok" : "MISSED"
      printf "%-6s %5d %8.1f %8.1f | %7.2f %7.2f %5.2f | %7.2f %7.2f %5.2f | %8.1f %8.1f | %s\n", name, files,
        tree / 1048576, layer / 1048576, pack, pipe, pack / pipe, pack_cpu, pipe_cpu, pack_cpu / pipe_cpu,
        peak / 1024, slack, verdict
    }')
  echo "$line"
  [[ $line == *" ok" ]] || failed=1
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "goals: wall ratio <= 1.1, slack (peak - layer) <= 64 MiB; sizes in MiB"
exit "$failed"
