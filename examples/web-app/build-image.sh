#!/usr/bin/env bash
# Builds the example web app with buildah, offline: FROM scratch with
# Debian's static busybox (package busybox-static), app/ under /app. The
# image goes into an OCI layout, for skopeo (or buildah push) to push.
#
#   examples/web-app/build-image.sh OUT_DIR [TAG] [EXIT_CODE]
#
# With EXIT_CODE the image prints a fatal line and exits with that code
# when it starts: a crashing app. Buildah's storage stays under OUT_DIR.
set -euo pipefail
out="${1:?usage: build-image.sh OUT_DIR [TAG] [EXIT_CODE]}"
tag="${2:-1}"
exit_code="${3:-}"
here="$(cd "$(dirname "$0")" && pwd)"
busybox=/bin/busybox
file -L "$busybox" 2>/dev/null | grep -q 'statically linked' ||
  { echo "build-image.sh: $busybox is not the static busybox — install busybox-static" >&2; exit 1; }
mkdir -p "$out"
context="$out/context"
rm -rf "$context"
mkdir -p "$context"
cp -r "$here/app" "$here/Containerfile" "$context/"
cp "$busybox" "$context/busybox"
buildah=(buildah --root "$out/storage" --runroot "$out/run" --storage-driver vfs)
"${buildah[@]}" bud --quiet --runtime runc --isolation chroot --build-arg "EXIT_CODE=$exit_code" \
  -t "localhost/web:$tag" "$context" >/dev/null
"${buildah[@]}" push --quiet "localhost/web:$tag" "oci:$out/layout:$tag" >/dev/null
echo "oci:$out/layout:$tag"
