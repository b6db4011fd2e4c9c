#!/usr/bin/env bash
# run.sh env and status read the folder a platform was started in: they name
# that platform's port and CA, and refuse a folder no platform was started in
# (the default one included) instead of printing exports that lead nowhere.
# run.sh certificates makes the folder's CA, limited to loopback names.
set -euo pipefail
run_sh="$(cd "$(dirname "$0")/.." && pwd)/run.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "run_script_test: $*" >&2; exit 1; }

refuses() {
  local command=$1 folder=$2
  shift 2
  if "$@" "$run_sh" "$command" "${folder_args[@]}" >"$work/out" 2>"$work/err"; then
    fail "$command succeeded for $folder, where no platform was started"
  fi
  grep -qF "no platform was started with the data folder $folder" "$work/err" ||
    fail "$command: unexpected message: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "$command printed exports: $(cat "$work/out")"
  [ ! -e "$folder" ] || fail "$command created $folder"
}

for command in env status; do
  folder_args=(--data-dir "$work/never-started")
  refuses "$command" "$work/never-started"
  folder_args=()
  refuses "$command" "$work/home/.local/share/tovak-platform" env -u XDG_DATA_HOME HOME="$work/home"
done

started="$work/started"
mkdir -p "$started"
printf 'port=%s\nregistry_port=%s\n' 9123 9124 > "$started/ports"
expected="export TOVAK_API=http://127.0.0.1:9123
export SSL_CERT_FILE=$started/tls/trust.pem"
actual=$("$run_sh" env --data-dir "$started")
[ "$actual" = "$expected" ] || fail "env printed: $actual"
actual=$("$run_sh" status --data-dir "$started")
[ "$actual" = $'platform: stopped\nregistry: stopped' ] || fail "status printed: $actual"
# The local CA vouches for loopback names only, also in a folder whose CA was
# made without that limit: there it is issued again from the same key, and
# what the old CA signed (the registry's certificate) still verifies.
# sign FOLDER SAN — $work/leaf.crt, a certificate for SAN signed by the folder's CA.
sign() {
  local tls="$1/tls" san="$2"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/leaf.key" \
    -out "$work/leaf.csr" -subj "/CN=leaf" 2>/dev/null
  printf 'subjectAltName=%s\n' "$san" > "$work/leaf.ext"
  openssl x509 -req -in "$work/leaf.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -set_serial "$RANDOM" -days 2 \
    -extfile "$work/leaf.ext" -out "$work/leaf.crt" 2>/dev/null
}
trusted() { openssl verify -CAfile "$1/tls/trust.pem" "$2" >/dev/null 2>&1; }
check_ca() {
  local folder="$1"
  trusted "$folder" "$folder/tls/server.crt" || fail "$folder: the registry's certificate does not verify"
  sign "$folder" "DNS:app.demo.localhost,DNS:localhost,IP:127.0.0.1,IP:::1"
  trusted "$folder" "$work/leaf.crt" || fail "$folder: a loopback certificate does not verify"
  for san in DNS:github.com IP:10.0.0.1 DNS:localhost.example; do
    sign "$folder" "$san"
    ! trusted "$folder" "$work/leaf.crt" || fail "$folder: the CA vouches for $san"
  done
}

fresh="$work/fresh"
"$run_sh" certificates --data-dir "$fresh"
check_ca "$fresh"
[ "$(stat -c %a "$fresh/tls/ca.key")" = 600 ] || fail "the CA key is not owner-only"

# A folder as an older run.sh left it: a CA without constraints, the
# registry's certificate, and one for a .localhost name signed by that CA.
old="$work/old"
mkdir -p "$old/tls"
(
  cd "$old/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 -keyout ca.key -out ca.crt \
    -subj "/CN=tovak local platform CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
    -subj "/CN=127.0.0.1" 2>/dev/null
  printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "extendedKeyUsage=serverAuth" > server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -set_serial 7 -days 825 -extfile server.ext \
    -out server.crt 2>/dev/null
)
sign "$old" "DNS:site.localhost"
mv "$work/leaf.crt" "$work/site.crt"
cp "$old/tls/server.crt" "$work/registry-before.crt"
"$run_sh" certificates --data-dir "$old"
check_ca "$old"
cmp -s "$old/tls/server.crt" "$work/registry-before.crt" || fail "the registry's certificate was replaced"
trusted "$old" "$work/site.crt" || fail "a .localhost certificate of the old CA no longer verifies"
cp "$old/tls/ca.crt" "$work/ca-after.crt"
"$run_sh" certificates --data-dir "$old"
cmp -s "$old/tls/ca.crt" "$work/ca-after.crt" || fail "a constrained CA was issued again"
echo "run.sh env, status and certificates: ok"
