#!/usr/bin/env bash
# The golden path on a fresh machine, as a new user walks it: installs what
# is needed, builds the client and the local platform, starts the platform
# with its registry, then signs in, launches a web app, reads its status and
# logs, sets a secret, deploys a static site and fetches every file of it
# from its URL, deploys a change and rolls it back, lists releases, rolls
# back, queries the logs with SQL, and destroys the apps — printing what each
# step shows — and stops the platform.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh -DTOVAK_BUILD_TESTS=OFF
exec platform/tests/golden_path.sh
