# shellcheck shell=bash
# shellcheck disable=SC2034 # api, registry and their ports are read by the scripts that source this one
# Sourced by the platform's scripted tests: the ports they start the platform
# on (they must name them), and waiting for a condition.
# Ports the kernel never hands out on its own: below its ephemeral range, so
# the other tests' servers (bound to port 0) and their connections cannot take
# one between the probe here and the platform's bind.
ephemeral_low="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
[ "$ephemeral_low" -gt 12000 ] 2>/dev/null || ephemeral_low=32768
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((10000 + RANDOM % (ephemeral_low - 10000)))
    [ "$port" = "${api_port:-}" ] && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  return 1
}
# The API and registry ports of one platform, and the addresses built on them.
choose_ports() {
  api_port="$(free_port)"
  registry_port="$(free_port)"
  registry="127.0.0.1:$registry_port"
  api="http://127.0.0.1:$api_port"
}
# eventually COMMAND… — the command succeeds within 30 s.
eventually() {
  for _ in $(seq 60); do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}
