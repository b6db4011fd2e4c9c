# shellcheck shell=bash
# Sourced by the benchmarks: a scratch folder in $work and the pid of an
# optional background server in $server, both gone when the script exits.
work="$(mktemp -d)"
server=""
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
