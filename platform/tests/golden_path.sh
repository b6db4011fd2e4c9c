#!/usr/bin/env bash
# The golden path of a new user, end to end, against the local platform
# running images on podman, and its real registry: sign in by pairing, build
# a small web image from busybox offline and push it with skopeo, launch it
# and fetch its page from the app URL, read its status and its own log lines,
# set a secret (a new version rolls out), scale to two, run a one-off command,
# deploy a static site and fetch every file of it from its URL, deploy a
# change and roll it back, list releases, roll back, query the logs with SQL,
# watch a crashing image fail with its exit code while the old version keeps
# serving, restart the platform (its containers stop and come back), destroy
# the app and log out; at the end, every JSON
# line the --json runs printed is checked against its command's schema. Each
# step shows what the user sees and checks what came back and what the
# platform stored; a failed check is reported and the walk goes on, so one
# broken command does not hide the state of the others. Exits non-zero when
# any check failed.
#
# Environment:
#   TOVAK               the client binary (default: build/tovak)
#   TOVAK_SCHEMAS       the published JSON Schemas (default: build/schemas)
#   TOVAK_PLATFORM_BIN  the server binary (default: build/tovak-platform)
#   GOLDEN_STEP_MS      how long each convergence phase lasts (default 1000)
#   GOLDEN_SESSION_TTL  session token lifetime in seconds (default 600; under
#                       130 every command refreshes, which is then checked)
#   GOLDEN_KEEP=1       leave the platform running and the work folder in place
set -uo pipefail

repo="$(cd "$(dirname "$0")/../.." && pwd)"
tovak="$(realpath "${TOVAK:-$repo/build/tovak}")"
TOVAK_PLATFORM_BIN="$(realpath "${TOVAK_PLATFORM_BIN:-$repo/build/tovak-platform}")"
export TOVAK_PLATFORM_BIN
step_ms="${GOLDEN_STEP_MS:-1000}"
session_ttl="${GOLDEN_SESSION_TTL:-600}"
for tool in jq curl skopeo openssl /usr/bin/docker-registry podman buildah; do
  command -v "$tool" >/dev/null || { echo "golden_path: $tool is missing — run scripts/setup.sh" >&2; exit 1; }
done
[ -x "$tovak" ] || { echo "golden_path: no client at $tovak — build it first" >&2; exit 1; }
schemas="${TOVAK_SCHEMAS:-$repo/build/schemas}"
/usr/bin/python3 -c 'import jsonschema' 2>/dev/null ||
  { echo "golden_path: python3-jsonschema is missing — run scripts/setup.sh" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tovak-golden.XXXXXX")"
data="$work/platform"
out="$work/stdout"
err="$work/stderr"
# Every --json run of tv, for the schema check at the end.
samples="$work/json-samples.ndjson"
# A fresh user: own HOME, no saved login, no static token, no proxy.
export HOME="$work/home"
mkdir -p "$HOME"
unset TOVAK_API_TOKEN TOVAK_API SSH_CONNECTION SSH_TTY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
# configure-docker puts docker-credential-tovak beside the client; skopeo
# finds the helper on PATH.
PATH="$(dirname "$tovak"):$PATH"
export PATH

# shellcheck source=SCRIPTDIR/script_helpers.sh
source "$repo/platform/tests/script_helpers.sh"
choose_ports
# Only this script knows it: the checks below read the platform's state with it.
service_token="$(openssl rand -hex 24)"

passed=0
failed=0
failures=()
current=""

if [ -t 1 ]; then bold=$'\033[1m' green=$'\033[32m' red=$'\033[31m' plain=$'\033[0m'; else bold='' green='' red='' plain=''; fi
step() {
  current="$1"
  printf '\n%s── %s%s\n' "$bold" "$1" "$plain"
  [ $# -gt 1 ] && printf '%s\n' "$2"
}
ok() { printf '  %s✓%s %s\n' "$green" "$plain" "$1"; passed=$((passed + 1)); }
bad() {
  printf '  %s✗%s %s\n' "$red" "$plain" "$1"
  failed=$((failed + 1))
  failures+=("$current: $1")
}
# check "what" command… — one assertion.
check() {
  local what="$1"
  shift
  if "$@" >/dev/null 2>&1; then ok "$what"; else bad "$what"; fi
}
# Runs tovak, shows what the user sees, keeps stdout, stderr and the code.
tv() {
  printf '$ tovak %s\n' "$*"
  "$tovak" "$@" >"$out" 2>"$err" </dev/null
  code=$?
  sed 's/^/    /' "$out"
  [ -s "$err" ] && sed 's/^/    (stderr) /' "$err"
  keep_json_run "$@"
  return 0
}
# keep_json_run ARGS… — records a --json run for tests/schemas/check_json_output.py.
# The command is the first word that is not an option: tv never passes a
# global option with a value, nor a word with a line break.
keep_json_run() {
  case " $* " in *" --json "*) ;; *) return 0 ;; esac
  local word command=""
  for word in "$@"; do
    case "$word" in -*) ;; *) command="$word"; break ;; esac
  done
  jq -nc --arg test "$current" --arg command "$command" --argjson exit "$code" \
    --argjson args "$(printf '%s\n' "$@" | jq -Rsc 'rtrimstr("\n") | split("\n")')" \
    --rawfile out <(base64 -w0 "$out") --rawfile err <(base64 -w0 "$err") \
    '{test: $test, command: $command, args: $args, exit: $exit, signal: 0, out: $out, err: $err}' >>"$samples"
}
exited() { [ "$code" -eq "$1" ]; }
# Standard input is JSON for which the jq filter holds; no input fails.
json_is() {
  local text
  text="$(cat)"
  [ -n "$text" ] && jq -e "$1" >/dev/null <<<"$text"
}
# The same over every JSON value of the input, as one array.
json_all_are() {
  local text
  text="$(cat)"
  [ -n "$text" ] && jq -s -e "$1" >/dev/null <<<"$text"
}
# expect FILTER command… — the command's output passes the filter.
expect() {
  local filter="$1"
  shift
  "$@" | json_is "$filter"
}
expect_all() {
  local filter="$1"
  shift
  "$@" | json_all_are "$filter"
}
# The last line of stdout, the success envelope, passes the jq filter.
envelope() { expect "$1" tail -n 1 "$out"; }
failure_envelope() { expect "$1" tail -n 1 "$err"; }
# A jq filter over an array of strings: each word is there, in this order.
in_order() {
  local words
  words="$(printf '"%s",' "$@")"
  echo ". as \$seen | [${words%,}] | map(. as \$word | \$seen | index(\$word)) | all(. != null) and . == sort"
}
# The platform's containers, as its own podman configuration sees them.
containers() {
  CONTAINERS_CONF="$data/podman/containers.conf" CONTAINERS_STORAGE_CONF="$data/podman/storage.conf" \
    podman ps --filter label=dev.tovak.managed=true --format '{{.Names}}'
}
containers_are() { [ "$(containers | wc -l)" -eq "$1" ]; }
wait_for_ready() {
  local app="$1" ready="$2"
  for _ in $(seq 60); do
    [ "$(platform_get /v1/projects/demo/apps | jq -r --arg name "$app" '.[] | select(.spec.name == $name) | "\(.status.phase) \(.status.replicasReady)"')" = "Running $ready" ] && return 0
    sleep 0.5
  done
  return 1
}
page_says() { curl -sf "http://web.demo.localhost:$api_port/" | grep -q "$1"; }
file_mode_is() { [ "$(stat -c %a "$1")" = "$2" ]; }
# What the platform holds, read with the service token.
platform_get() { curl -sf -H "Authorization: Bearer $service_token" "$api$1"; }
platform_post() {
  curl -sf -H "Authorization: Bearer $service_token" -H 'Content-Type: application/json' -d "$2" "$api$1"
}
app_id() { platform_get /v1/projects/demo/apps | jq -r --arg name "$1" '.[] | select(.spec.name == $name) | .metadata.id'; }
wait_until_gone() {
  for _ in $(seq 40); do
    [ -z "$(app_id "$1")" ] && return 0
    sleep 0.5
  done
  return 1
}
wait_for_phase() {
  local app="$1" phase="$2"
  for _ in $(seq 60); do
    [ "$(platform_get /v1/projects/demo/apps | jq -r --arg name "$app" '.[] | select(.spec.name == $name) | .status.phase')" = "$phase" ] && return 0
    sleep 0.5
  done
  return 1
}

# serves_folder URL DIR — every file under DIR is served at URL/<its path>, byte for byte.
serves_folder() {
  local url="$1" dir="$2" file
  while IFS= read -r -d '' file; do
    curl -sf "$url${file#"$dir"/}" | cmp -s - "$file" || { echo "differs: ${file#"$dir"/}" >&2; return 1; }
  done < <(find "$dir" -type f -print0)
}
# One response header's value (the last one, without its line end).
header_of() { curl -s -o /dev/null -D - "${@:2}" | tr -d '\r' | grep -i "^$1:" | tail -n 1 | cut -d' ' -f2-; }
status_of() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
# The bytes that follow the headers of a HEAD answer for a path of a host (none, for a server that honours HEAD).
bytes_after_head() {
  exec 3<>"/dev/tcp/127.0.0.1/$api_port"
  printf 'HEAD %s HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n' "$2" "$1" "$api_port" >&3
  sed '1,/^\r$/d' <&3 | wc -c
  exec 3<&-
}

start_platform() {
  "$repo/platform/run.sh" start --data-dir "$data" --port "$api_port" --registry-port "$registry_port" -- \
    --runtime podman --rollout-ms 20000 --step-ms "$step_ms" --traffic-ms 250 --session-ttl "$session_ttl" --service-token "$service_token" |
    sed 's/^/    /'
}
stop_platform() { "$repo/platform/run.sh" stop --data-dir "$data" >/dev/null; }
finish() {
  if [ "${GOLDEN_KEEP:-0}" = 1 ]; then
    echo "The platform keeps running; work folder: $work"
  else
    stop_platform
    rm -rf "$work"
  fi
}
trap finish EXIT

step "Start the local platform" "The API on 127.0.0.1 and docker-registry behind TLS from a CA made for this data folder."
# A port can still be taken by a process outside this test run: then start
# again on other ports.
started=0
for attempt in 1 2 3; do
  if start_platform; then started=1; break; fi
  grep -q "cannot listen\|address already in use" "$data/platform.log" "$data/registry.log" 2>/dev/null || break
  echo "    (a port was taken; attempt $attempt of 3, trying other ports)"
  choose_ports
done
if [ "$started" != 1 ]; then
  echo "golden_path: the platform did not start" >&2
  exit 1
fi
export TOVAK_API="$api"
export SSL_CERT_FILE="$data/tls/trust.pem"
check "the data folder is owner-only" file_mode_is "$data" 700
check "the signing key is owner-only" file_mode_is "$data/jwt.key" 600
check "it runs images on podman, and run.sh status says so" \
  grep -q "^runtime: podman" <("$repo/platform/run.sh" status --data-dir "$data")

step "Sign in by pairing" "Over SSH or with --no-browser, tovak prints a URL and polls; the local platform approves the pairing at the first poll."
printf '$ tovak login --no-browser\n'
timeout 60 "$tovak" login --no-browser >"$out" 2>"$err" </dev/null
code=$?
sed 's/^/    /' "$out"
check "login exits 0" exited 0
check "the verification URL was shown" grep -q "$api/v1/auth/cli/verify?pairing=pair-" "$out"
check "the session is saved owner-only" file_mode_is "$HOME/.config/tovak/credentials.json" 600
first_session="$(jq -r .session_token "$HOME/.config/tovak/credentials.json" 2>/dev/null)"
refresh_token="$(jq -r .refresh_token "$HOME/.config/tovak/credentials.json" 2>/dev/null)"
tv whoami --json
check "whoami reports a valid session" envelope '.ok and .data.mode == "session" and .data.session == "valid" and .data.api == "'"$api"'"'
check "the session token is a JWT with a real, short expiry" envelope ".data.expires_in_secs > 0 and .data.expires_in_secs <= $session_ttl"

step "Choose the project" "A local platform starts with the project demo."
tv projects list --json
check "projects list has demo" envelope '.ok and (.data | map(.metadata.id) | index("demo"))'
tv projects use demo
check "projects use exits 0" exited 0

step "Build an image and push it with configure-docker and skopeo" "busybox httpd from scratch, built offline with buildah; the registry is the platform's own; skopeo finds tovak's credential helper through ~/.docker/config.json."
tv configure-docker --registry "$registry" --json
check "configure-docker wired the helper" envelope '.ok and .data.registry == "'"$registry"'" and .data.helper == "tovak"'
"$repo/examples/web-app/build-image.sh" "$work/web-image" 1 >/dev/null
"$repo/examples/web-app/build-image.sh" "$work/web-image" crash 3 >/dev/null
printf '$ skopeo copy oci:web-image/layout:1 docker://%s/demo/web:1\n' "$registry"
for tag in 1 crash; do
  skopeo copy --quiet "oci:$work/web-image/layout:$tag" "docker://$registry/demo/web:$tag" 2>&1 | sed 's/^/    /'
done
check "skopeo pushed demo/web:1" skopeo inspect --raw "docker://$registry/demo/web:1"

step "Launch the web app" "launch = init (writes app.toml) + deploy, then follows the rollout to Running."
mkdir -p "$work/web"
cd "$work/web" || exit 1
tv launch --name web --image "$registry/demo/web:1" --port 8080 --json
check "launch exits 0" exited 0
check "the first line is the init envelope" expect '.command == "launch" and .data.file == "app.toml"' head -n 1 "$out"
check "the rollout events end in Running" expect_all 'map(select(.event == "launch") | .data.phase) | last == "Running"' cat "$out"
check "the deploy envelope says Running, v1, with the app's own URL" \
  envelope '.ok and .data.phase == "Running" and .data.version == 1 and .data.url == "http://web.demo.localhost:'"$api_port"'/"'
web_id="$(app_id web)"
check "the platform stored deployment v1 by the signed-in account" \
  expect '.[0].version == 1 and .[0].outcome == "succeeded" and .[0].createdBy == "developer@localhost"' \
  platform_get "/v1/projects/demo/apps/$web_id/deployments"
check "the platform's timeline has DeploymentCreated, Pulling, Starting, Running in order" \
  expect "map(.kind) | $(in_order DeploymentCreated Pulling Starting Running)" \
  platform_get "/v1/projects/demo/apps/$web_id/events"

step "Status"
tv status
check "status shows the phase" grep -q "phase:    Running" "$out"
tv status --json
check "status --json carries the app object" envelope '.ok and .data.status.phase == "Running" and .data.status.replicasReady == 1 and .data.spec.image == "'"$registry"'/demo/web:1"'
check "the app URL answers with the container's page" page_says "hello from the example app"
check "one container runs it" containers_are 1
check "the API's host serves no app" test "$(status_of "$api/apps/demo/web/")" = 404

step "Logs" "The platform narrates the rollout; the container's own lines follow, with their real time and stream."
sleep 1
tv logs --since 5m --no-follow --json
rows=$(grep -c '^{"attributes"' "$out")
check "logs exits 0 with rows" test "$code" -eq 0 -a "$rows" -gt 0
check "the envelope counts the printed rows" envelope ".ok and .data.rows == $rows and .data.partial == false"
check "the app's JSON start-up line is a row of its replica, with its level and members" \
  expect_all 'map(select(.attributes.msg == "listening" and .level == "info" and .stream == "stdout" and .process == "web-v1-0")) | length == 1' grep '^{"attributes"' "$out"
check "the rollout narration is in the logs" \
  expect_all 'map(select(.level == "event" and .component == "reconciler")) | length > 0' grep '^{"attributes"' "$out"
check "the page summary on stderr names the app scope" \
  expect '.scope.kind == "app" and .scope.app == "web" and .meta.segmentsListed > 0' tail -n 1 "$err"
grep '^{"attributes"' "$out" > "$work/rows.ndjson"
# The same window again, up to the newest row seen, keeping errors only. The
# instants are read as text: jq holds numbers as doubles, which round 19-digit
# nanoseconds (sometimes below the newest row, which would then fall outside).
until_ns="$(grep -o '"ts":[0-9]*' "$work/rows.ndjson" | cut -d: -f2 | sort -n | tail -n 1)"
errors="$(jq -s 'map(select(.severity >= 17)) | length' "$work/rows.ndjson")"
tv logs --since 5m --until "$until_ns" --level error+ --no-follow --json
check "a level filter keeps exactly the window's errors" envelope ".ok and .data.rows == $errors"
check "every row it shows is an error" expect_all 'map(select(.command == null)) | all(.severity >= 17)' cat "$out"
tv logs --since 5m stats
check "logs stats draws a histogram" grep -q "rows" "$out"
tv --json logs --since 5m stats
check "logs stats --json is the platform's answer with facets" \
  expect '.total > 0 and (.buckets | length) == 60 and .facets.level.info > 0' cat "$out"

step "Set a secret" "Secrets live in the project secret app-web; setting one redeploys from app.toml."
tv secrets set GREETING=bonjour
check "secrets set redeploys" grep -q "Secrets set 1 key(s); redeploying." "$out"
secret_id="$(platform_get /v1/projects/demo/secrets | jq -r '.[] | select(.spec.name == "app-web") | .metadata.id')"
check "the platform stored GREETING=bonjour" expect '.data == {"GREETING": "bonjour"}' \
  platform_post "/v1/projects/demo/secrets/$secret_id/reveal" '{}'
check "v2 converges" wait_for_phase web Running
check "the new version has the secret in its environment" page_says "bonjour from the example app"
check "the old version's container is gone" containers_are 1
tv secrets list --json
check "secrets list shows the key, never the value" envelope '.ok and .data.keys == ["GREETING"]'

step "Scale to two" "Scale adds a container beside the running one; the app URL sends requests to each in turn."
tv scale --replicas 2 --json
check "scale answers the patched spec" envelope '.ok and .data.spec.replicas == 2'
check "two replicas become ready" wait_for_ready web 2
check "two containers run" containers_are 2
check "the URL still answers" page_says "bonjour"

step "Run a one-off command" "A container of the current image runs the command; its output goes to the logs under the run."
tv run --json -- sh -c 'echo one-off says hi; exit 0'
check "run starts it" envelope '.ok and .data.status == "Running"'
run_name="$(tail -n 1 "$out" | jq -r .data.name)"
wait_for_run() {
  for _ in $(seq 40); do
    platform_get "/v1/projects/demo/apps/$web_id/runs" | json_is '.[] | select(.name == "'"$run_name"'") | .status == "Succeeded"' && return 0
    sleep 0.5
  done
  return 1
}
check "it succeeds" wait_for_run
tv runs --json
check "runs shows its exit code" envelope '.ok and (.data[] | select(.name == "'"$run_name"'") | .exitCode == 0)'
tv logs --since 5m --no-follow --json -q "one-off says hi"
check "its output is in the logs under the run" \
  expect_all 'map(select(.resource == "'"$run_name"'" and .stream == "stdout" and .message == "one-off says hi")) | length == 1' grep '^{"attributes"' "$out"

step "Deploy a static site" "kind = \"static\": the folder is packed into one layer, pushed to the registry, then deployed."
cp -r "$repo/examples/static-site" "$work/site"
cd "$work/site" || exit 1
tv deploy --json
check "the static deploy exits 0" exited 0
check "it packed and pushed before deploying" \
  expect_all "map(.data.phase? // empty) | $(in_order packed pushed deploying)" cat "$out"
check "the site is Running" envelope '.ok and .data.phase == "Running"'
check "the registry holds the site artifact under latest" \
  expect '.artifactType == "application/vnd.tovak.static-site.v1"' skopeo inspect --raw "docker://$registry/demo/site:latest"
site="http://site.demo.localhost:$api_port/"
site_id="$(app_id site)"
public="$work/site/public"
printf '$ curl %s\n' "$site"
curl -s "$site" | sed 's/^/    /'
check "every file of the folder is served byte for byte" serves_folder "$site" "$public"
check "the platform unpacked the layer into the deployment's own folder" test -f "$data/sites/$site_id/v1/index.html"
check "a folder without its final slash redirects" test "$(status_of "${site}assets")" = 301
check "a path that matches no file answers 404 with not_found's page" \
  test "$(status_of "${site}nope.html")" = 404 -a "$(curl -s "${site}nope.html")" = "$(cat "$public/404.html")"
check "the content type comes from the file name" test "$(header_of Content-Type "${site}assets/style.css")" = "text/css; charset=utf-8"
check "immutable paths are cached for good" \
  test "$(header_of Cache-Control "${site}assets/style.css")" = "public, max-age=31536000, immutable"
check "other files are revalidated" test "$(header_of Cache-Control "${site}about.html")" = "no-cache"
etag="$(header_of ETag "${site}index.html")"
check "the ETag is the file's SHA-256" test "$etag" = "\"$(sha256sum "$public/index.html" | cut -d' ' -f1)\""
check "a conditional GET with that ETag answers 304" test "$(status_of -H "If-None-Match: $etag" "$site")" = 304
index_size="$(stat -c %s "$public/index.html")"
check "a byte range answers 206 with those bytes and its Content-Range" \
  test "$(status_of -H 'Range: bytes=10-19' "$site")" = 206 -a \
  "$(curl -s -H 'Range: bytes=10-19' "$site")" = "$(head -c 20 "$public/index.html" | tail -c 10)" -a \
  "$(header_of Content-Range -H 'Range: bytes=10-19' "$site")" = "bytes 10-19/$index_size"
check "a range past the end answers 416 with the length" \
  test "$(status_of -H "Range: bytes=$index_size-" "$site")" = 416 -a \
  "$(header_of Content-Range -H "Range: bytes=$index_size-" "$site")" = "bytes */$index_size"
check "several ranges, or an If-Range of another version, get the whole file" \
  test "$(curl -s -H 'Range: bytes=0-1,5-6' "$site" | cmp -s - "$public/index.html" && echo same)" = same -a \
  "$(status_of -H 'Range: bytes=0-1' -H 'If-Range: "other"' "$site")" = 200
check "HEAD answers the length without a body" \
  test "$(header_of Content-Length -I "${site}about.html")" = "$(stat -c %s "$public/about.html")" -a \
  "$(bytes_after_head site.demo.localhost /about.html)" = 0

step "Change the site, then roll the change back" "Each deploy serves its own files; a rollback serves the older deployment's files again."
printf '<p>changed by the golden path</p>\n' >> "$public/index.html"
tv deploy --json
check "the changed site deploys as v2" envelope '.ok and .data.phase == "Running" and .data.version == 2'
check "the change is served" serves_folder "$site" "$public"
check "the new ETag differs" test "$(header_of ETag "${site}index.html")" != "$etag"
tv rollback --json
check "the rollback answers v3" envelope '.ok and .data.status.currentVersion == 3'
check "v3 converges" wait_for_phase site Running
check "the old bytes are served again" serves_folder "$site" "$repo/examples/static-site/public"
check "only the serving deployment's files are kept" test "$(ls "$data/sites/$site_id")" = v3
cd "$work/web" || exit 1

step "Releases"
tv releases
tv releases --json
check "releases lists v2 and v1, newest first, succeeded" envelope '.ok and (.data | map(.version)) == [2, 1] and all(.data[]; .outcome == "succeeded")'
check "v2 recorded the secret key it started with" envelope '.data[0].secretKeys == ["GREETING"]'

step "Roll back" "A rollback is a new deployment made from an old snapshot."
tv rollback --to 1 --json
check "rollback answers v3" envelope '.ok and .data.status.currentVersion == 3'
check "v3 converges" wait_for_phase web Running
check "v3 is the snapshot of v1" expect '.[0].version == 3 and .[0].rollbackOf == 1 and .[0].spec == .[2].spec' \
  platform_get "/v1/projects/demo/apps/$web_id/deployments"
check "the older image runs again, with the one replica of v1" wait_for_ready web 1
check "one container is left" containers_are 1
tv events
check "events show the timeline" grep -q "DeploymentCreated" "$out"

step "Query the logs with SQL" "Read-only SQL over the window; the table is logs and attr() reads an extracted field."
tv logs --since 5m sql "SELECT attr(attributes,'msg') AS said, count(*) AS n FROM logs WHERE said IS NOT NULL GROUP BY 1 ORDER BY n DESC"
check "logs sql prints a table" test "$code" -eq 0 -a "$(head -c 4 "$out")" = said
tv --json logs --since 5m sql "SELECT level, count(*) AS n FROM logs GROUP BY level"
check "logs sql --json answers columns and rows" expect '.columns == ["level", "n"] and (.rows | length) > 0' cat "$out"
tv logs --since 5m sql "DELETE FROM logs"
check "a write is refused by the database (exit 2)" test "$code" -eq 2 -a "$(grep -c 'not authorized' "$err")" -eq 1
tv logs --since 5m sql "SELECT count(*) FROM log_rows"
check "tables outside the window are out of reach (exit 2)" exited 2

step "A deploy that cannot run" "An image that exits with code 3 at start: it restarts with growing pauses until the rollout's deadline, then the deployment fails; the serving version never stops."
tv deploy --image "$registry/demo/web:crash" --json
check "deploy exits 6 (deploy_failed)" exited 6
check "the failure envelope names the exit code" failure_envelope '.ok == false and .error.code == "deploy_failed" and (.error.message | startswith("container exited with code 3"))'
check "the restarts are counted in the events" \
  expect 'map(select(.kind == "BackOff")) | length >= 2' platform_get "/v1/projects/demo/apps/$web_id/events"
check "its fatal line is in the logs, on stderr at level error" \
  expect '[.[] | select(.stream == "stderr" and .level == "error" and (.message | startswith("fatal:")))] | length > 0' \
  platform_get "/v1/logs?scope=app&scopeId=demo&app=web&excludeAudit=true&process=web-v4-0"
check "the previous version still answers" page_says "bonjour from the example app"
check "nothing of the failed version is left running" containers_are 1

step "Restart the platform" "run.sh stop stops the containers too; start brings the running apps back. State, sessions and the registry survive."
stop_platform
check "stop leaves no container running" containers_are 0
start_platform >/dev/null
check "start brings the serving version back" eventually page_says "bonjour from the example app"
check "one container again, no duplicate" containers_are 1
tv status --json
check "the app and its version survived" envelope '.ok and .data.status.currentVersion == 4 and .data.status.phase == "Failed"'
check "the site is still served" serves_folder "$site" "$repo/examples/static-site/public"
if [ "$session_ttl" -lt 130 ]; then
  check "the client refreshed its short-lived session" \
    test "$(jq -r .session_token "$HOME/.config/tovak/credentials.json")" != "$first_session"
fi

step "Destroy"
tv destroy --yes --json
check "destroy answers destroying" envelope '.ok and .data.destroying == true'
check "the teardown completes" wait_until_gone web
tv status
check "status then exits 4 (not_found)" exited 4
check "no container is left" containers_are 0
check "its URL answers 404" test "$(status_of "http://web.demo.localhost:$api_port/")" = 404
cd "$work/site" || exit 1
tv destroy --yes --json
check "the site's teardown completes" wait_until_gone site
check "its files are removed" test ! -e "$data/sites/$site_id"
check "its URL answers 404" test "$(status_of "$site")" = 404

step "Log out" "logout revokes the refresh token on the platform and forgets the login."
last_session="$(jq -r .session_token "$HOME/.config/tovak/credentials.json" 2>/dev/null)"
tv logout
check "the session dies with its refresh token" \
  test "$(status_of -H "Authorization: Bearer $last_session" "$api/v1/me")" = 401
check "logout exits 0 and the credentials are gone" test "$code" -eq 0 -a ! -e "$HOME/.config/tovak/credentials.json"
refresh_status="$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  -d "{\"refresh_token\":\"$refresh_token\"}" "$api/v1/auth/cli/refresh")"
check "the old refresh token is refused" test "$refresh_status" = 401

step "Check the JSON output" "Every line the --json runs above printed, against its command's published schema."
if /usr/bin/python3 "$repo/tests/schemas/check_json_output.py" "$schemas" "$samples" >"$out" 2>&1; then
  ok "$(tail -n 1 "$out")"
else
  sed 's/^/    /' "$out"
  bad "every JSON line matches its command's schema"
fi

printf '\n'
for failure in "${failures[@]}"; do printf '  ✗ %s\n' "$failure"; done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
