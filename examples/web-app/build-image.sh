#!/usr/bin/env bash
# Builds the example web app as an OCI image layout (no container engine
# needed): one gzip layer holding app/ under /app, a config that starts
# /app/server.sh, and a manifest tagged with the given tag.
#
#   examples/web-app/build-image.sh OUT_DIR [TAG]     # then: skopeo copy oci:OUT_DIR:TAG docker://…
set -euo pipefail
out="${1:?usage: build-image.sh OUT_DIR [TAG]}"
tag="${2:-1}"
here="$(cd "$(dirname "$0")" && pwd)"
rm -rf "$out"
mkdir -p "$out/blobs/sha256"

sha() { sha256sum "$1" | cut -d' ' -f1; }
store() { local digest; digest="$(sha "$1")"; mv "$1" "$out/blobs/sha256/$digest"; echo "$digest"; }
size() { stat -c %s "$1"; }

# The same sources give the same layer: fixed order, times and owners.
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner \
  -C "$here" -cf "$out/layer.tar" app
diff_id="$(sha "$out/layer.tar")"
gzip -n -9 "$out/layer.tar"
layer_size="$(size "$out/layer.tar.gz")"
layer="$(store "$out/layer.tar.gz")"

printf '{"architecture":"amd64","config":{"Cmd":["/app/server.sh"],"Env":["PORT=8080"],"ExposedPorts":{"8080/tcp":{}}},"os":"linux","rootfs":{"diff_ids":["sha256:%s"],"type":"layers"}}' \
  "$diff_id" > "$out/config.json"
config_size="$(size "$out/config.json")"
config="$(store "$out/config.json")"

printf '{"config":{"digest":"sha256:%s","mediaType":"application/vnd.oci.image.config.v1+json","size":%s},"layers":[{"digest":"sha256:%s","mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","size":%s}],"mediaType":"application/vnd.oci.image.manifest.v1+json","schemaVersion":2}' \
  "$config" "$config_size" "$layer" "$layer_size" > "$out/manifest.json"
manifest_size="$(size "$out/manifest.json")"
manifest="$(store "$out/manifest.json")"

printf '{"imageLayoutVersion":"1.0.0"}' > "$out/oci-layout"
printf '{"manifests":[{"annotations":{"org.opencontainers.image.ref.name":"%s"},"digest":"sha256:%s","mediaType":"application/vnd.oci.image.manifest.v1+json","size":%s}],"schemaVersion":2}' \
  "$tag" "$manifest" "$manifest_size" > "$out/index.json"
echo "oci:$out:$tag"
