#!/bin/sh
# Echoes the request: its method, path, query, a few headers, then its body.
printf 'Content-Type: text/plain\r\n\r\n'
printf 'method=%s\npath=%s\nquery=%s\nx-test=%s\nforwarded-host=%s\nreplica=%s\n' "$REQUEST_METHOD" \
  "$PATH_INFO" "$QUERY_STRING" "$HTTP_X_TEST" "$HTTP_X_FORWARDED_HOST" "$(hostname)"
[ -n "$CONTENT_LENGTH" ] && head -c "$CONTENT_LENGTH"
exit 0
