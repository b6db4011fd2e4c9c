# shellcheck shell=bash
# Sourced by the benchmarks: the client to measure, timing side by side,
# medians and ratios.

# Sets `tovak` to the client of a build folder (default build) of the
# repository at the first argument, and stops the benchmark when it has not
# been built.
use_client() {
  tovak="$1/${2:-build}/tovak"
  [ -x "$tovak" ] || { echo "bench: no client at $tovak — build it first" >&2; exit 2; }
}

# Wall nanoseconds for `runs` repetitions of a command, its output discarded.
repeat_ns() {
  local runs="$1" start
  shift
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1; done
  echo $(($(date +%s%N) - start))
}

# Each argument is one round: numbers in the same order. Prints the median of
# each column.
medians() {
  printf '%s\n' "$@" | awk '
    { for (i = 1; i <= NF; i++) value[NR, i] = $i; if (NF > columns) columns = NF }
    END {
      for (i = 1; i <= columns; i++) {
        for (r = 1; r <= NR; r++) v[r] = value[r, i]
        for (r = 2; r <= NR; r++) for (s = r; s > 1 && v[s - 1] > v[s]; s--) { t = v[s]; v[s] = v[s - 1]; v[s - 1] = t }
        printf "%s%s", v[int((NR + 1) / 2)], (i < columns ? " " : "\n")
      }
    }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
per_run_ms() { awk -v ns="$1" -v runs="$2" 'BEGIN { printf "%.2f", ns / runs / 1e6 }'; }

# Fails (status 1) when `value` is above `goal`, or below it for at_least.
at_most() { awk -v v="$1" -v g="$2" 'BEGIN { exit !(v <= g) }'; }
at_least() { awk -v v="$1" -v g="$2" 'BEGIN { exit !(v >= g) }'; }
