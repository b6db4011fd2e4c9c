#!/usr/bin/env bash
# The long run: every fuzz target for ten minutes, two at a time, at low priority.
exec nice -n 10 "$(dirname "$0")/run_targets.sh" long 600 2 "$@"
