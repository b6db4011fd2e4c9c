#!/usr/bin/env bash
# The CI run: every fuzz target for 15 seconds from its seeds; non-zero on any crash.
exec "$(dirname "$0")/run_targets.sh" smoke 15 1 "$@"
