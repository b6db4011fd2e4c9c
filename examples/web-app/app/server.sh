#!/bin/sh
# The example web app: busybox httpd on $PORT serving a page that greets
# with the GREETING secret when it is set, and a CGI script that echoes a
# request back (method, headers, body). It writes one JSON start-up line,
# then serves. An image built with an exit code fails at start.
# LISTEN_PORT makes it listen elsewhere than the platform says: an app that
# never opens its port.
PORT="${LISTEN_PORT:-${PORT:-8080}}"
if [ -s /app/exit-code ]; then
  echo "fatal: this image is built to fail (exit $(cat /app/exit-code))" >&2
  exit "$(cat /app/exit-code)"
fi
mkdir -p /tmp/www/cgi-bin
printf '<!doctype html><title>tovak example</title><h1>%s from the example app</h1>\n' "${GREETING:-hello}" \
  > /tmp/www/index.html
cp /app/echo.cgi /tmp/www/cgi-bin/echo
echo "{\"level\":\"info\",\"msg\":\"listening\",\"port\":$PORT}"
exec httpd -f -p "$PORT" -h /tmp/www
