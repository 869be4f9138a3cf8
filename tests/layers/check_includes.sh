#!/usr/bin/env bash
# Holds the sources to the layer graph. A file under src/<layer>/ includes
# headers of its own layer and of the layers it uses, and no other of ours;
# Beast is included only by the relay connection and the test relay. A layer
# may have sublayers, its folders (src/nostr/json/ is "nostr/json"): a file
# in one includes only its own sublayer and those it uses, and a layer above
# that uses the whole layer may include any of them.
#
# usage: check_includes.sh ROOT LAYER:USED,USED ...
# (ROOT is the source tree; one argument per layer or sublayer, e.g.
# "toolkit:nostr,base" or "nostr/event:nostr/json,base")
set -euo pipefail

root=$1
shift
declare -A uses
declare -A parents  # layers that have sublayers
for entry in "$@"; do
  name=${entry%%:*}
  uses[$name]=" ${entry#*:} "
  uses[$name]=${uses[$name]//,/ }
  [[ $name == */* ]] && parents[${name%%/*}]=1
done
layers=$(printf '%s\n' "${!uses[@]}" | grep -v / | sort | paste -sd'|')

include='^[[:space:]]*#[[:space:]]*include[[:space:]]*'
status=0

for dir in "$root"/src/*/; do
  layer=$(basename "$dir")
  if [[ -z ${uses[$layer]+set} ]]; then
    echo "src/$layer: not a layer"
    status=1
  elif [[ -n ${parents[$layer]+set} ]]; then
    for sub in "$dir"*/; do
      [[ -d $sub ]] || continue
      if [[ -z ${uses[$layer/$(basename "$sub")]+set} ]]; then
        echo "src/$layer/$(basename "$sub"): not a layer"
        status=1
      fi
    done
  fi
done

# Sets `of` to the sublayer that a path below src/ (or an include) names,
# else to its layer.
layer_of() {
  local top=${1%%/*} rest=${1#*/}
  of=$top
  if [[ $rest == */* && -n ${uses[$top/${rest%%/*}]+set} ]]; then
    of=$top/${rest%%/*}
  fi
}

while IFS=: read -r file line text; do
  rel=${file#"$root"/}
  layer_of "${rel#src/}"
  layer=$of
  [[ $text =~ [\"\<]([a-z0-9_]+/[a-z0-9_./]*) ]]
  path=${BASH_REMATCH[1]}
  layer_of "$path"
  used=$of
  [[ -n ${uses[$layer]+set} ]] || continue
  [[ $used == "$layer" || ${uses[$layer]} == *" $used "* || ${uses[$layer]} == *" ${used%%/*} "* ]] && continue
  echo "$rel:$line: $layer may not use $used: $text"
  status=1
done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.in' \
  "$include[\"<]($layers)/" "$root/src" | sort || true)

dirs=()
for d in src tests bench fuzz; do
  [[ -d $root/$d ]] && dirs+=("$root/$d")
done
while IFS=: read -r file line text; do
  rel=${file#"$root"/}
  case $rel in
    src/nostr/relay/connection.cpp | tests/support/*) ;;
    *)
      echo "$rel:$line: Beast belongs to src/nostr/relay/connection.cpp and tests/support: $text"
      status=1
      ;;
  esac
done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' "$include[\"<]boost/beast[/.]" "${dirs[@]}" | sort || true)

exit $status
