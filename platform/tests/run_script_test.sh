#!/usr/bin/env bash
# run.sh env and status read the folder a platform was started in: they name
# that platform's port and CA, and refuse a folder no platform was started in
# (the default one included) instead of printing exports that lead nowhere.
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
echo "run.sh env and status: ok"
