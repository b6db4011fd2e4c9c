#!/usr/bin/env bash
# The podman runtime with real podman, beside what the golden path walks:
# what the platform does where podman cannot run (--runtime podman refuses
# to start with the reason, auto narrates and says why), the app URL in
# front of two replicas on the app's own host (every method, a header, a
# 2 MB body both ways, each replica in turn), the bad inputs (not an image, an unknown tag, a port the
# container never opens, a container that exits at once, a run whose command
# is not in the image), each Failed with its reason and nothing left
# running, and a platform killed and started again that keeps its
# containers without duplicates. It never skips: without a working podman
# it fails with podman's reason.
#
# Environment: TOVAK_PLATFORM_BIN (default build/tovak-platform).
set -uo pipefail

repo="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$(realpath "${TOVAK_PLATFORM_BIN:-$repo/build/tovak-platform}")"
export TOVAK_PLATFORM_BIN="$bin"
for tool in jq curl skopeo podman buildah /usr/bin/docker-registry; do
  command -v "$tool" >/dev/null || { echo "podman_runtime_test: $tool is missing — run scripts/setup.sh" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/tovak-podman.XXXXXX")"
data="$work/platform"
token="$(openssl rand -hex 24)"
# shellcheck source=SCRIPTDIR/script_helpers.sh
source "$repo/platform/tests/script_helpers.sh"
choose_ports

failed=0
ok() { printf '  ✓ %s\n' "$1"; }
bad() {
  printf '  ✗ %s\n' "$1"
  failed=$((failed + 1))
}
check() {
  local what="$1"
  shift
  if "$@" >/dev/null 2>"$work/check-err"; then ok "$what"; else bad "$what" && cat "$work/check-err" >&2; fi
}
api_get() { curl -sf -H "Authorization: Bearer $token" "$api$1"; }
api_post() { curl -sf -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$2" "$api$1"; }
app_field() { api_get /v1/projects/demo/apps | jq -r --arg name "$1" ".[] | select(.spec.name == \$name) | $2"; }
phase_is() { [ "$(app_field "$1" .status.phase)" = "$2" ]; }
message_starts() {
  local message
  message="$(app_field "$1" .status.message)"
  [[ "$message" == "$2"* ]] || { echo "    $1: $message" >&2; return 1; }
}
containers() {
  CONTAINERS_CONF="$data/podman/containers.conf" CONTAINERS_STORAGE_CONF="$data/podman/storage.conf" \
    podman ps --all --filter label=dev.tovak.managed=true --format '{{.Names}}'
}
containers_of() { containers | grep -c -- "-$(app_field "$1" .metadata.id)-" || true; }
no_containers_of() { [ "$(containers_of "$1")" -eq 0 ]; }
deploy() { api_post /v1/projects/demo/apps "{\"spec\":$1}" >/dev/null; }
web_spec() { echo "{\"name\":\"$1\",\"kind\":\"web\",\"image\":\"$2\",\"httpPort\":8080,\"replicas\":${3:-1},\"env\":${4:-{\}}}"; }

start_platform() {
  "$repo/platform/run.sh" start --data-dir "$data" --port "$api_port" --registry-port "$registry_port" -- \
    --runtime podman --rollout-ms 15000 --service-token "$token" >/dev/null
}
finish() {
  "$repo/platform/run.sh" stop --data-dir "$data" >/dev/null 2>&1
  [ -n "${lone_pid:-}" ] && kill "$lone_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

echo "── Where podman cannot run"
# No podman on the PATH: the probe cannot start it.
no_podman=(env PATH=/nonexistent "$bin" --data-dir "$work/no-podman" serve --port "$(free_port)")
"${no_podman[@]}" --runtime podman >"$work/out" 2>&1
check "--runtime podman refuses to start" test $? -eq 1
check "…and says why" grep -q "tovak-platform: --runtime podman: podman cannot be started" "$work/out"
narrate_port="$(free_port)"
env PATH=/nonexistent "$bin" --data-dir "$work/no-podman" serve --port "$narrate_port" >"$work/out" 2>&1 &
lone_pid=$!
narrating() {
  curl -sf "http://127.0.0.1:$narrate_port/healthz" |
    jq -e '.runtime.engine == "narrate" and (.runtime.reason | startswith("auto: podman cannot be started"))'
}
check "auto narrates and /healthz says why" eventually narrating
check "…as its log does" grep -q "runtime narrate (auto: podman cannot be started" "$work/out"
kill "$lone_pid"
lone_pid=""

echo "── Start with podman"
if ! start_platform; then
  echo "podman_runtime_test: the platform did not start with --runtime podman:" >&2
  tail -5 "$data/platform.log" >&2
  exit 1
fi
"$repo/examples/web-app/build-image.sh" "$work/image" 1 >/dev/null
"$repo/examples/web-app/build-image.sh" "$work/image" crash 3 >/dev/null
mkdir -p "$work/certs"
cp "$data/tls/ca.crt" "$work/certs/"
for tag in 1 crash; do
  skopeo copy --quiet --dest-cert-dir "$work/certs" "oci:$work/image/layout:$tag" "docker://$registry/demo/web:$tag"
done
image="$registry/demo/web:1"
deploy "$(web_spec echo "$image" 2)"
check "two replicas become Running" eventually phase_is echo Running

echo "── The app URL"
url="http://echo.demo.localhost:$api_port"
head -c 2000000 /dev/urandom >"$work/upload"
for method in POST PUT PATCH DELETE; do
  curl -s -X "$method" -H 'X-Test: carried' --data-binary @"$work/upload" "$url/cgi-bin/echo/a/b?q=1" -o "$work/answer"
  check "$method reaches the app with its path, query, header and host" \
    grep -qz "method=$method.path=/a/b.query=q=1.x-test=carried.forwarded-host=echo.demo.localhost:$api_port" \
    "$work/answer"
  # busybox httpd hands a CGI script the body of a POST only.
  [ "$method" = POST ] &&
    check "…and its 2 MB body comes back byte for byte" cmp -s <(tail -c 2000000 "$work/answer") "$work/upload"
done
check "OPTIONS reaches the app" grep -q "method=OPTIONS" <(curl -s -X OPTIONS "$url/cgi-bin/echo")
check "HEAD answers without a body" test "$(curl -s -I "$url/" -o /dev/null -w '%{http_code} %{size_download}')" = "200 0"
for _ in 1 2 3 4; do curl -s "$url/cgi-bin/echo" | grep '^replica=' >>"$work/replicas"; done
check "requests go to each replica in turn" test "$(sort -u "$work/replicas" | wc -l)" -eq 2

echo "── Bad inputs"
deploy "$(web_spec not-an-image 'Not An Image')"
deploy "$(web_spec unknown-tag "$registry/demo/web:nope")"
deploy "$(web_spec closed-port "$image" 1 '{"LISTEN_PORT":"7000"}')"
deploy "$(web_spec exits-at-once "$registry/demo/web:crash")"
echo_id="$(app_field echo .metadata.id)"
run_id="$(api_post "/v1/projects/demo/apps/$echo_id/runs" '{"spec":{"command":["no-such-command"]}}' | jq -r .metadata.id)"
for app in not-an-image unknown-tag closed-port exits-at-once; do
  check "$app fails" eventually phase_is "$app" Failed
  check "…and leaves nothing running" no_containers_of "$app"
done
check "not an image: the reason" message_starts not-an-image "'Not An Image' is not an image reference"
check "an unknown tag: not found" message_starts unknown-tag "cannot pull $registry/demo/web:nope: not found"
check "a closed port: the port and the deadline" message_starts closed-port "no replica answered on port 8080 within 15 s"
check "a container that exits at once: its exit code" message_starts exits-at-once "container exited with code 3"
run_failed() {
  api_get "/v1/projects/demo/apps/$echo_id/runs" |
    jq -e --arg id "$run_id" '.[] | select(.metadata.id == $id) | .status == "Failed" and .exitCode == 127'
}
check "a command the image lacks: the run fails with 127" eventually run_failed
check "…saying why in its logs" eventually bash -c "curl -sf -H 'Authorization: Bearer $token' \
  '$api/v1/logs?scope=app&scopeId=demo&app=echo&process=run' | jq -e '.[] | select(.message | contains(\"executable file not found\"))'"

echo "── A platform killed and started again"
before="$(containers | sort)"
kill -9 "$(cat "$data/platform.pid")"
setsid "$bin" --data-dir "$data" serve --port "$api_port" --registry "$registry" --registry-ca "$data/tls/ca.crt" \
  --runtime podman --rollout-ms 15000 --service-token "$token" >>"$data/platform.log" 2>&1 </dev/null &
echo $! >"$data/platform.pid"
check "it answers again" eventually curl -sf "$api/healthz"
sleep 3
check "the same containers run: kept, not duplicated" test "$(containers | sort)" = "$before"
check "the app still answers" curl -sf "$url/"
check "its replicas are ready" eventually bash -c "[ \"\$(curl -sf -H 'Authorization: Bearer $token' \
  '$api/v1/projects/demo/apps/$echo_id' | jq .status.replicasReady)\" = 2 ]"

echo "── Stop"
"$repo/platform/run.sh" stop --data-dir "$data" >/dev/null
check "run.sh stop leaves no container" test -z "$(containers)"

echo "podman runtime: $failed failed"
[ "$failed" -eq 0 ]
