#!/usr/bin/env bash
# Installs the client into temporary prefixes and runs the installed files,
# then builds the Debian packages and checks that they carry exactly what
# `cmake --install` puts under /usr, and that Debian's lintian finds nothing
# to warn about.
set -euo pipefail
build_dir=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }
for tool in lintian dpkg-deb readelf file /usr/bin/python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing — run scripts/setup.sh"
done

# Every file and link under a folder, relative, with links shown as "name -> target".
listing() {
  (cd "$1" && find . -mindepth 1 \( -type f -o -type l \) -printf '%p%l\n' | sed 's/^\.\///' | sort)
}

# A prefix of its own, as /usr/local: zsh reads completions from site-functions there.
cmake --install "$build_dir" --prefix "$work/local" --component client >/dev/null
local_prefix=$work/local
for file in bin/tovak share/bash-completion/completions/tovak share/zsh/site-functions/_tovak \
            share/fish/vendor_completions.d/tovak.fish share/man/man1/tovak.1.gz \
            share/man/man1/docker-credential-tovak.1.gz share/doc/tovak/copyright share/doc/tovak/changelog.gz; do
  [ -s "$local_prefix/$file" ] || fail "missing after install: $file"
done
[ "$(readlink "$local_prefix/bin/docker-credential-tovak")" = tovak ] || fail "credential-helper link is wrong"
[ "$("$local_prefix/bin/tovak" --version)" = "tovak 0.2.0" ] || fail "installed tovak does not run"
[ "$("$local_prefix/bin/docker-credential-tovak" list)" = "{}" ] || fail "installed helper link does not answer"
bash -n "$local_prefix/share/bash-completion/completions/tovak"
# The schemas are whole: the validator the manual names uses one on its own, offline.
"$local_prefix/bin/tovak" sizes --json >"$work/sizes.json"
/usr/bin/python3 -m jsonschema -i "$work/sizes.json" "$local_prefix/share/tovak/schemas/sizes.schema.json" ||
  fail "the installed sizes schema rejects the output of sizes --json"
zcat "$local_prefix/share/doc/tovak/changelog.gz" | head -n 1 | grep -q '^tovak (0\.2\.0) ' ||
  fail "the changelog's first entry is not this version"

# Stripped, with the debug information in the debug component, filed under the
# binary's build id and named by its debug link.
installed=$local_prefix/bin/tovak
file -L "$installed" | grep -q ', stripped' || fail "installed tovak is not stripped: $(file -L "$installed")"
build_id=$(readelf --notes "$installed" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
[ -n "$build_id" ] || fail "installed tovak has no build id"
cmake --install "$build_dir" --prefix "$work/local" --component debug >/dev/null
debug_file=$work/local/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
[ -s "$debug_file" ] || fail "no debug information at $debug_file"
readelf --string-dump=.gnu_debuglink "$installed" | grep -qF "${build_id:2}.debug" || fail "no debug link in tovak"
readelf --sections "$debug_file" 2>/dev/null | grep -q '\.debug_info' || fail "$debug_file has no DWARF"

# The packages: the same files as an install under /usr, and lintian clean.
for component in client debug; do
  DESTDIR="$work/stage" cmake --install "$build_dir" --prefix /usr --component "$component" >/dev/null
done
(cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -B "$work/package" >/dev/null)
client_deb=$(ls "$work"/package/tovak_*.deb)
debug_deb=$(ls "$work"/package/tovak-dbgsym_*.deb)
mkdir "$work/unpacked"
dpkg-deb -x "$client_deb" "$work/unpacked"
dpkg-deb -x "$debug_deb" "$work/unpacked"
diff <(listing "$work/stage") <(listing "$work/unpacked") ||
  fail "the packages and cmake --install carry different files (< install, > packages)"
grep -qx 'usr/share/zsh/vendor-completions/_tovak' <(listing "$work/unpacked") ||
  fail "the zsh completion is not where Debian's zsh reads it"
if dpkg-deb -c "$client_deb" | grep -qE 'tovak-platform|gtest|_tests|generate_manuals|bundle_schemas|\.debug$'; then
  fail "the package carries more than the client"
fi
dpkg-deb -f "$client_deb" Depends | grep -q libcurl || fail "the package does not depend on libcurl"
[ "$(dpkg-deb -f "$debug_deb" Depends)" = "tovak (= 0.2.0)" ] || fail "tovak-dbgsym does not depend on this tovak"

findings=$(lintian --fail-on error,warning --tag-display-limit 0 "$client_deb" "$debug_deb" 2>&1) ||
  fail "lintian: $findings"

echo "installed and packaged: $(basename "$client_deb") ($(dpkg-deb -f "$client_deb" Installed-Size) KiB)," \
     "$(basename "$debug_deb") ($(dpkg-deb -f "$debug_deb" Installed-Size) KiB); lintian clean"
