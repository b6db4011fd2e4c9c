#!/usr/bin/env bash
# Fails when a file under src/ includes a folder above its own layer. Each
# folder is one library; a library may use its own folder and the layers
# below it, never a folder beside or above it (ARCHITECTURE.md draws them).
#
#   scripts/check_layers.sh [SRC_DIR]      (default: src of this checkout)
set -euo pipefail
src=${1:-"$(cd "$(dirname "$0")/.." && pwd)/src"}

# Lowest first; folders on one line share a layer and must not use each other.
layers=(
  "core"
  "net"
  "auth"
  "app"
  "oci logs resources docker"
  "deploy"
  "cli"
)

declare -A layer_of
for index in "${!layers[@]}"; do
  for folder in ${layers[$index]}; do layer_of[$folder]=$index; done
done

problems=0
checked=0
while IFS= read -r -d '' file; do
  relative=${file#"$src"/}
  folder=${relative%%/*}
  if [[ $relative != */* ]]; then
    own=${#layers[@]}  # src/main.cpp sits on top of everything
  elif [[ -n ${layer_of[$folder]+set} ]]; then
    own=${layer_of[$folder]}
  else
    echo "check_layers: src/$folder has no layer — add it to scripts/check_layers.sh and ARCHITECTURE.md" >&2
    problems=$((problems + 1))
    continue
  fi
  checked=$((checked + 1))
  while IFS= read -r line; do
    number=${line%%:*}
    included=${line#*\"}
    included=${included%%\"*}
    [[ $included == */* ]] || continue
    target=${included%%/*}
    [[ $target == "$folder" ]] && continue
    if [[ -z ${layer_of[$target]+set} ]]; then
      echo "src/$relative:$number: includes \"$included\", which is no folder of src/" >&2
      problems=$((problems + 1))
    elif ((layer_of[$target] >= own)); then
      echo "src/$relative:$number: includes \"$included\" — $target is not below $folder" >&2
      problems=$((problems + 1))
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.inc' -o -name '*.hpp.in' \) -print0)

if ((checked == 0)); then
  echo "check_layers: found no source file under $src" >&2
  exit 1
fi
if ((problems > 0)); then
  echo "check_layers: $problems include(s) point up or across the layers" >&2
  exit 1
fi
echo "check_layers: $checked files keep to their layers"
