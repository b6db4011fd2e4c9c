#!/bin/sh
# The example web app: answers every request on $PORT with a greeting that
# comes from the GREETING secret when it is set.
PORT="${PORT:-8080}"
while true; do
  printf 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n%s\n' "${GREETING:-hello}" |
    nc -l -p "$PORT" -q 1 > /dev/null
done
