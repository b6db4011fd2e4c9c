#!/usr/bin/env bash
# The local platform on podman, measured: from `tovak deploy` to the first
# 200 from the app URL (a first deploy of the example web app, image pull
# included, with the default convergence step), and requests through the
# app URL against the same requests sent straight to the container.
#
#   bench/podman/run.sh [BUILD_DIR]      (default: build)
#   RUNS=3 ROUNDS=3 REQUESTS=2000 CONCURRENCY=4 bench/podman/run.sh
#
# The rates come from one client (ab) with the same concurrency on both
# sides, once with a new connection per request and once with keep-alive,
# in ROUNDS rounds that alternate the side measured first, so load from
# elsewhere on the machine falls on both; each side's median is compared.
# The example app (busybox httpd) closes every connection, so keep-alive
# here is the client's to the platform; the proxy's connection to the
# replica is a new one for each request in both modes.
# Goals: deploy to first 200 in at most 5 s (the median of RUNS first
# deploys); the proxied rate at least 0.5x the direct one, with and without
# keep-alive. Exits 1 when a goal is missed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$root/${1:-build}"
runs="${RUNS:-3}"
rounds="${ROUNDS:-3}"
requests="${REQUESTS:-2000}"
concurrency="${CONCURRENCY:-4}"
for tool in ab curl jq skopeo podman buildah bc; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
if [ ! -x "$build/tovak" ] || [ ! -x "$build/tovak-platform" ]; then
  echo "bench: build the client and the platform first" >&2
  exit 2
fi

# shellcheck source=SCRIPTDIR/../scratch.sh
source "$here/../scratch.sh"
# shellcheck source=SCRIPTDIR/../../platform/tests/script_helpers.sh
source "$root/platform/tests/script_helpers.sh"
choose_ports
data="$work/platform"
token="$(openssl rand -hex 24)"
# shellcheck disable=SC2317 # called by the EXIT trap
stop_platform() { "$root/platform/run.sh" stop --data-dir "$data" >/dev/null 2>&1 || true; }
trap 'stop_platform; cleanup' EXIT
TOVAK_PLATFORM_BIN="$build/tovak-platform" "$root/platform/run.sh" start --data-dir "$data" --port "$api_port" \
  --registry-port "$registry_port" -- --runtime podman --service-token "$token" >/dev/null

"$root/examples/web-app/build-image.sh" "$work/image" 1 >/dev/null
mkdir -p "$work/certs"
cp "$data/tls/ca.crt" "$work/certs/"
skopeo copy --quiet --dest-cert-dir "$work/certs" "oci:$work/image/layout:1" "docker://$registry/demo/web:1"

seconds() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
export TOVAK_API="$api" TOVAK_API_TOKEN="$token" HOME="$work"
times=()
for run in $(seq "$runs"); do
  mkdir -p "$work/app$run"
  cd "$work/app$run"
  printf 'app = "bench%s"\nproject = "demo"\n[deploy]\nimage = "%s/demo/web:1"\n[http]\nport = 8080\n' "$run" "$registry" >app.toml
  start="$(seconds)"
  "$build/tovak" deploy --detach >/dev/null
  until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://bench$run.demo.localhost:$api_port/")" = 200 ]; do
    sleep 0.02
  done
  times+=("$(echo "$(seconds) - $start" | bc -l)")
done
deploy_median="$(median "${times[@]}")"
printf 'deploy → first 200   median %.2f s of %s first deploys (%s) (goal: at most 5 s)\n' "$deploy_median" "$runs" \
  "$(printf '%.2f ' "${times[@]}" | sed 's/ $//')"

direct_port="$(CONTAINERS_CONF="$data/podman/containers.conf" CONTAINERS_STORAGE_CONF="$data/podman/storage.conf" \
  podman ps --filter label=dev.tovak.managed=true --format '{{.Names}} {{.Ports}}' |
  grep -- '-v1-0 ' | head -n 1 | sed 's/.*127\.0\.0\.1:\([0-9]*\)->.*/\1/')"
load() { cut -d' ' -f1-3 /proc/loadavg; }
# ab does not resolve *.localhost names: the app's host goes in the Host header.
rate() { ab -q -n "$requests" -c "$concurrency" "$@" 2>/dev/null | awk '/^Requests per second/ {print $4}'; }
direct() { rate "$@" "http://127.0.0.1:$direct_port/"; }
proxied() { rate "$@" -H "Host: bench1.demo.localhost:$api_port" "$api/"; }
ratios=()
for mode in close keep-alive; do
  flags=()
  [ "$mode" = keep-alive ] && flags=(-k)
  direct_rates=()
  proxied_rates=()
  printf 'app URL, %s: load average %s at the start\n' "$mode" "$(load)"
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) = 1 ]; then
      direct_rates+=("$(direct "${flags[@]}")")
      proxied_rates+=("$(proxied "${flags[@]}")")
    else
      proxied_rates+=("$(proxied "${flags[@]}")")
      direct_rates+=("$(direct "${flags[@]}")")
    fi
    printf '  round %s: %.0f req/s proxied, %.0f req/s direct\n' "$round" "${proxied_rates[-1]}" "${direct_rates[-1]}"
  done
  proxied_median="$(median "${proxied_rates[@]}")"
  direct_median="$(median "${direct_rates[@]}")"
  ratio="$(echo "$proxied_median / $direct_median" | bc -l)"
  ratios+=("$ratio")
  printf 'through the app URL, %s: median %.0f req/s against %.0f req/s direct: %.2fx (goal: at least 0.50x); load average %s\n' \
    "$mode" "$proxied_median" "$direct_median" "$ratio" "$(load)"
done

missed=0
[ "$(echo "$deploy_median <= 5" | bc -l)" = 1 ] || missed=1
for ratio in "${ratios[@]}"; do
  [ "$(echo "$ratio >= 0.5" | bc -l)" = 1 ] || missed=1
done
exit "$missed"
