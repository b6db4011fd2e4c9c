# shellcheck shell=bash
# Sourced by the build scripts: compile through ccache when it is installed.
# Paths are hashed relative to the checkout, so clones in other folders (CI's,
# a second work tree) reuse each other's objects.
# shellcheck disable=SC2034 # read by the scripts that source this one
compiler_cache_args=()
if command -v ccache >/dev/null 2>&1; then
  compiler_cache_args=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  CCACHE_BASEDIR=$(pwd)
  CCACHE_NOHASHDIR=1
  export CCACHE_BASEDIR CCACHE_NOHASHDIR
fi
