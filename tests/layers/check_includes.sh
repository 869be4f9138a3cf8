#!/usr/bin/env bash
# Holds the sources to the layer graph. A file under src/<layer>/ includes
# headers of its own layer and of the layers it uses, and no other of ours;
# Beast is included only by the relay connection and the test relay.
#
# usage: check_includes.sh ROOT LAYER:USED,USED ...
# (ROOT is the source tree; one argument per layer, e.g. "toolkit:nostr,base")
set -euo pipefail

root=$1
shift
declare -A uses
for entry in "$@"; do
  uses[${entry%%:*}]=" ${entry#*:} "
  uses[${entry%%:*}]=${uses[${entry%%:*}]//,/ }
done
layers=$(printf '%s\n' "${!uses[@]}" | sort | paste -sd'|')

include='^[[:space:]]*#[[:space:]]*include[[:space:]]*'
status=0

for dir in "$root"/src/*/; do
  layer=$(basename "$dir")
  if [[ -z ${uses[$layer]+set} ]]; then
    echo "src/$layer: not a layer"
    status=1
  fi
done

while IFS=: read -r file line text; do
  rel=${file#"$root"/}
  layer=${rel#src/}
  layer=${layer%%/*}
  [[ $text =~ [\"\<]([a-z0-9_]+)/ ]]
  used=${BASH_REMATCH[1]}
  if [[ -n ${uses[$layer]+set} && $used != "$layer" && ${uses[$layer]} != *" $used "* ]]; then
    echo "$rel:$line: $layer may not use $used: $text"
    status=1
  fi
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
