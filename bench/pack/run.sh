#!/usr/bin/env bash
# The static push path measured side by side with the pipeline it must keep up with,
#   tar --sort=name --format=gnu -cf - DIR | zstd -9 -T0 -q -c > /dev/null
# (zstd on every core) on three generated site trees. The driver packs the tree (read, tar,
# compress, digest: the part timed against the pipeline) and then pushes the
# layer over HTTPS to a loopback registry sink that reads and checks every
# byte (registry_sink.py), as a static deploy does. Its peak resident memory
# over the whole pack and push is weighed against the layer it holds.
# Goals: packing wall time at most 1.00x the pipeline's; peak memory at most
# layer + 64 MiB, and no more above the layer on the doubled tree than on the
# first one.
#
# Usage: bench/pack/run.sh
#   BUILD_DIR=dir      where to build the driver (default: build-bench in the repository)
#   PACK_BENCH_DRIVER  an already built tovak_pack_bench to use instead
#   RUNS=n             timed runs per tree and tool; the median counts (default 3)
#   KEEP_TREES=dir     generate the trees there and keep them for the next run
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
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
sink=""
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
  if [[ -n "$sink" ]]; then kill "$sink" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trees=${KEEP_TREES:-$scratch/trees}
mkdir -p "$trees"

# A throwaway certificate for the sink; the driver trusts it through SSL_CERT_FILE.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$scratch/sink.key" -out "$scratch/sink.crt" 2>/dev/null
python3 "$here/registry_sink.py" "$scratch/sink.crt" "$scratch/sink.key" "$scratch/port" &
sink=$!
for _ in $(seq 100); do [[ -s "$scratch/port" ]] && break; sleep 0.05; done
registry="https://127.0.0.1:$(cat "$scratch/port")"

# name files large_every max_small_kib random_every: about 300 MB in 3,000
# files, twice that in 6,000, and 150 MB in 30,000 small files; every third
# file incompressible, so that the layer is about half the tree.
tree_specs=("site 3000 100 64 3" "site2x 6000 100 64 3" "small 30000 0 10 3")
echo "generating trees in $trees"
for spec in "${tree_specs[@]}"; do
  read -r name files large_every max_small_kib random_every <<< "$spec"
  [[ -d "$trees/$name" ]] ||
    python3 "$here/gen_tree.py" "$trees/$name" "$files" "$large_every" "$max_small_kib" "$random_every"
done

now_ns() { date +%s%N; }

# On a machine shared with other work, wall times move with the load; both
# contenders run back to back in every round so they see the same load.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-6s %5s %8s %7s | %6s %6s %5s | %6s | %8s %-18s | %s\n' tree files "tree MiB" "layer" \
  "pack s" "pipe s" ratio "push s" "peak MiB" "peak" verdict
failed=0
declare -A overhead
for spec in "${tree_specs[@]}"; do
  read -r name _ <<< "$spec"
  tree=$trees/$name
  tar -cf - -C "$tree" . > /dev/null  # the page cache serves both contenders alike
  rows=()
  for ((run = 0; run < runs; run++)); do
    SSL_CERT_FILE="$scratch/sink.crt" https_proxy="" HTTPS_PROXY="" all_proxy="" ALL_PROXY="" \
      /usr/bin/time -f '%M' -o "$scratch/pack-time" "$driver" "$tree" "$registry" > "$scratch/pack"
    start=$(now_ns)
    # shellcheck disable=SC2016 # the inner shell expands $1
    bash -c 'tar --sort=name --format=gnu -cf - -C "$1" . | zstd -9 -T0 -q -c > /dev/null' _ "$tree"
    pipe_ns=$(($(now_ns) - start))
    pack_s=$(awk '/^seconds/ { print $2 }' "$scratch/pack")
    push_s=$(awk '/^push_seconds/ { print $2 }' "$scratch/pack")
    rows+=("$pack_s $pipe_ns $push_s $(cat "$scratch/pack-time")")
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
    { row[NR, 1] = $1; row[NR, 2] = $2 / 1e9; row[NR, 3] = $3; if ($4 > peak) peak = $4 }
    END {
      pack = median(1); pipe = median(2); push = median(3)
      over = (peak * 1024 - layer) / 1048576
      verdict = (pack / pipe <= 1.00 && over <= 64) ? "ok" : "MISSED"
      printf "%-6s %5d %8.1f %7.1f | %6.2f %6.2f %5.2f | %6.2f | %8.1f layer + %5.1f MiB | %s %.1f\n", name, files,
        tree / 1048576, layer / 1048576, pack, pipe, pack / pipe, push, peak / 1024, over, verdict, over
    }')
  overhead[$name]=${line##* }
  line=${line% *}
  echo "$line"
  [[ $line == *" ok" ]] || failed=1
done
growth=$(echo "${overhead[site2x]} - ${overhead[site]}" | bc -l)
printf 'memory above the layer, site2x against site: %+.1f MiB' "$growth"
if (($(echo "$growth > 4" | bc -l))); then echo " MISSED (grows with the layer)"; failed=1; else echo " ok"; fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "pack s: read, tar, compress and digest in the client's packer; pipe s: tar | zstd -9 -T0;"
echo "push s: upload of the layer, the config and two manifests to a loopback HTTPS registry sink;"
echo "peak: the driver's peak RSS over pack and push. Goals: ratio <= 1.00, peak <= layer + 64 MiB."
exit "$failed"
