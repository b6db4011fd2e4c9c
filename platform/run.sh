#!/usr/bin/env bash
# Starts and stops the local platform: tovak-platform (the API, on
# 127.0.0.1) and Debian's docker-registry behind TLS from a CA made for this
# data folder. Both run in the background; their logs and pids stay in the
# data folder.
#
#   platform/run.sh start  [--data-dir DIR] [--port N] [--registry-port N] [-- tovak-platform serve flags…]
#   platform/run.sh env    [--data-dir DIR]      # the exports to use, for eval
#   platform/run.sh status [--data-dir DIR]
#   platform/run.sh stop   [--data-dir DIR]
#   platform/run.sh certificates [--data-dir DIR]  # make or upgrade the TLS files (start does it too)
#
# TOVAK_PLATFORM_BIN names the server binary (default: build/tovak-platform).
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
command="${1:-}"
[ $# -gt 0 ] && shift
data_dir="${XDG_DATA_HOME:-${HOME:-.}/.local/share}/tovak-platform"
port=8787
registry_port=5443
serve_flags=()
while [ $# -gt 0 ]; do
  case "$1" in
    --data-dir) data_dir="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    --registry-port) registry_port="$2"; shift 2 ;;
    --) shift; serve_flags=("$@"); break ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
# env and status describe a platform started before: without the folder it
# was started in they would print the default port and a CA that is not there.
if { [ "$command" = env ] || [ "$command" = status ]; } && [ ! -f "$data_dir/ports" ]; then
  echo "run.sh: no platform was started with the data folder $data_dir — pass the --data-dir it was started with, or start one: $0 start --data-dir $data_dir" >&2
  exit 1
fi
mkdir -p "$data_dir"
data_dir="$(cd "$data_dir" && pwd)"
tls="$data_dir/tls"
bin="${TOVAK_PLATFORM_BIN:-$repo/build/tovak-platform}"

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# The ports of a running platform are the ones it was started with.
if [ "$command" != start ] && [ -f "$data_dir/ports" ]; then
  # shellcheck source=/dev/null
  . "$data_dir/ports"
fi

# The local CA may vouch only for loopback names: 127.0.0.1, ::1, localhost
# and every name under .localhost (a DNS constraint covers its subdomains),
# so trusting it (SSL_CERT_FILE) cannot make any other site's certificate
# valid. The constraint is critical: a verifier that cannot apply it refuses.
ca_extensions() {
  printf '%s\n' "[ca]" "basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign,cRLSign" \
    "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid:always" \
    "nameConstraints=critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,permitted;DNS:localhost"
}

is_constrained() { openssl x509 -in "$1" -noout -ext nameConstraints 2>/dev/null | grep -q 'Name Constraints: critical'; }

# Makes the CA and the registry's certificate, or brings an older folder's up
# to date: a CA without name constraints is issued again with the same key
# and name, so every certificate it signed (the registry's among them) still
# chains to it — now only for loopback names.
make_certificates() {
  mkdir -p "$tls"
  chmod 700 "$tls"
  (
    umask 077
    cd "$tls"
    if [ ! -f ca.key ] || [ ! -f ca.crt ]; then
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
        -keyout ca.key -out ca.crt -subj "/CN=tovak local platform CA" 2>/dev/null
      rm -f server.crt
    fi
    if ! is_constrained ca.crt; then
      ca_extensions > ca.ext
      openssl x509 -in ca.crt -signkey ca.key -clrext -extfile ca.ext -extensions ca -days 3650 \
        -set_serial "0x$(openssl rand -hex 16)" -out ca.crt.new 2>/dev/null
      rm -f ca.ext
      is_constrained ca.crt.new || { echo "run.sh: could not constrain the local CA in $tls" >&2; exit 1; }
      mv ca.crt.new ca.crt
    fi
    if ! openssl verify -CAfile ca.crt server.crt >/dev/null 2>&1; then
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
      printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
        "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > server.ext
      openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 825 \
        -extfile server.ext -out server.crt 2>/dev/null
      rm -f server.csr server.ext ca.srl
    fi
    chmod 644 ca.crt server.crt
  )
}

# The system's public roots plus the local CA, so SSL_CERT_FILE can point
# at one file that trusts both the registry and the rest of the world.
make_trust_bundle() {
  local system=/etc/ssl/certs/ca-certificates.crt
  { [ -f "$system" ] && cat "$system"; cat "$tls/ca.crt"; } > "$tls/trust.pem"
}

write_registry_config() {
  mkdir -p "$data_dir/registry/storage"
  cat > "$data_dir/registry/config.yml" <<EOF
version: 0.1
log:
  level: warn
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $data_dir/registry/storage
http:
  addr: 127.0.0.1:$registry_port
  tls:
    certificate: $tls/server.crt
    key: $tls/server.key
EOF
}

print_env() {
  echo "export TOVAK_API=http://127.0.0.1:$port"
  echo "export SSL_CERT_FILE=$tls/trust.pem"
}

stop_process() {
  local pid_file="$data_dir/$1.pid"
  if alive "$pid_file"; then
    local pid
    pid="$(cat "$pid_file")"
    kill "$pid"
    for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid"
  fi
  rm -f "$pid_file"
}

wait_until_serving() {
  local deadline=$((SECONDS + 20))
  while [ "$SECONDS" -lt "$deadline" ]; do
    for name in platform registry; do
      if ! alive "$data_dir/$name.pid"; then
        echo "run.sh: $name stopped while starting; its log ($data_dir/$name.log):" >&2
        tail -20 "$data_dir/$name.log" >&2
        return 1
      fi
    done
    # Bounded probes: a port taken by something that never answers must not hang the start.
    if curl -sf --max-time 2 "http://127.0.0.1:$port/healthz" >/dev/null &&
       curl -sf --max-time 2 --cacert "$tls/ca.crt" "https://127.0.0.1:$registry_port/v2/" >/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "run.sh: the platform did not answer within 20 s (logs in $data_dir)" >&2
  return 1
}

case "$command" in
  start)
    if alive "$data_dir/platform.pid" || alive "$data_dir/registry.pid"; then
      echo "run.sh: already running for $data_dir — run.sh stop --data-dir $data_dir first" >&2
      exit 1
    fi
    [ -x "$bin" ] || { echo "run.sh: no server at $bin — build it (scripts/build.sh) or set TOVAK_PLATFORM_BIN" >&2; exit 1; }
    chmod 700 "$data_dir"
    make_certificates
    make_trust_bundle
    write_registry_config
    printf 'port=%s\nregistry_port=%s\n' "$port" "$registry_port" > "$data_dir/ports"
    # A clean environment: REGISTRY_* variables would override the file.
    setsid env -i PATH=/usr/bin:/bin /usr/bin/docker-registry serve "$data_dir/registry/config.yml" \
      > "$data_dir/registry.log" 2>&1 < /dev/null &
    echo $! > "$data_dir/registry.pid"
    setsid "$bin" --data-dir "$data_dir" serve --port "$port" \
      --registry "127.0.0.1:$registry_port" --registry-ca "$tls/ca.crt" "${serve_flags[@]}" \
      > "$data_dir/platform.log" 2>&1 < /dev/null &
    echo $! > "$data_dir/platform.pid"
    if ! wait_until_serving; then
      stop_process platform
      stop_process registry
      exit 1
    fi
    echo "The tovak local platform is running (data in $data_dir):"
    echo "  API       http://127.0.0.1:$port"
    echo "  registry  127.0.0.1:$registry_port (TLS from the local CA in $tls)"
    echo "  runtime   $(cat "$data_dir/runtime" 2>/dev/null || echo unknown)"
    echo "Use it from a shell with:"
    print_env | sed 's/^/  /'
    echo "then: tovak login --no-browser && tovak projects use demo"
    echo "Stop it with: $0 stop --data-dir $data_dir"
    ;;
  env)
    print_env
    ;;
  certificates)
    make_certificates
    make_trust_bundle
    ;;
  status)
    for name in platform registry; do
      if alive "$data_dir/$name.pid"; then echo "$name: running (pid $(cat "$data_dir/$name.pid"))"; else echo "$name: stopped"; fi
    done
    # The engine the running platform chose, and why (podman, or narration).
    if alive "$data_dir/platform.pid" && [ -f "$data_dir/runtime" ]; then echo "runtime: $(cat "$data_dir/runtime")"; fi
    ;;
  stop)
    stop_process platform
    stop_process registry
    echo "The tovak local platform is stopped (data kept in $data_dir)."
    ;;
  *)
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
