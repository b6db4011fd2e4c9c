#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and only when one is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libcli11-dev nlohmann-json3-dev libtomlplusplus-dev
  libcurl4-openssl-dev libssl-dev libzstd-dev libcpp-httplib-dev libsqlite3-dev
  libgtest-dev libgmock-dev
  curl zstd tar bash jq time python3
  docker-registry skopeo podman runc buildah busybox-static
  apache2-utils zsh fish elvish python3-yaml python3-jsonschema
  dpkg-dev file bc ccache binutils
  lintian shellcheck man-db groff bsdextrautils clang-format
  clang libclang-rt-14-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
