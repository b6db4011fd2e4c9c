#!/usr/bin/env bash
# Installs the client into a temporary prefix and runs the installed files,
# then builds the Debian package and checks what it carries.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" --component client >/dev/null
prefix=$work/prefix
for file in bin/tovak share/bash-completion/completions/tovak share/zsh/site-functions/_tovak \
            share/fish/vendor_completions.d/tovak.fish share/man/man1/tovak.1; do
  [ -s "$prefix/$file" ] || { echo "missing after install: $file"; exit 1; }
done
[ "$(readlink "$prefix/bin/docker-credential-tovak")" = tovak ] || { echo "credential-helper link is wrong"; exit 1; }

[ "$("$prefix/bin/tovak" --version)" = "tovak 0.2.0" ] || { echo "installed tovak does not run"; exit 1; }
[ "$("$prefix/bin/docker-credential-tovak" list)" = "{}" ] || { echo "installed helper link does not answer"; exit 1; }
bash -n "$prefix/share/bash-completion/completions/tovak"
grep -q 'deploy' "$prefix/share/man/man1/tovak.1" || { echo "man page lacks the commands"; exit 1; }

(cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/*.deb)
contents=$(dpkg-deb -c "$deb")
for entry in ./usr/bin/tovak ./usr/bin/docker-credential-tovak ./usr/share/man/man1/tovak.1; do
  grep -q " $entry" <<<"$contents" || { echo "package lacks $entry"; exit 1; }
done
if grep -qE 'tovak-platform|gtest|_tests' <<<"$contents"; then echo "package carries more than the client"; exit 1; fi
dpkg-deb -f "$deb" Depends | grep -q libcurl || { echo "package does not depend on libcurl"; exit 1; }
echo "installed and packaged: $(basename "$deb")"
