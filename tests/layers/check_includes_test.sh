#!/usr/bin/env bash
# Runs the include check on a small tree with known faults and on a clean one,
# comparing its report and exit status exactly.
set -euo pipefail

check=$(dirname "$0")/check_includes.sh
graph=(base: nostr:base toolkit:nostr,base roundtable:toolkit,nostr,base cli:roundtable,toolkit,base
  nostr/json:base nostr/event:nostr/json,base nostr/nip19:base nostr/wire:nostr/event,nostr/json,base
  nostr/relay:nostr/wire,nostr/event,nostr/json,base)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

put() {  # put PATH LINE...
  mkdir -p "$(dirname "$tree/$1")"
  local path=$1
  shift
  printf '%s\n' "$@" >"$tree/$path"
}

# Allowed: own layer, layers below, sublayers below inside a layer and any
# of them from above, spacing variants, comments, system headers.
put src/base/hex.cpp '#include "base/hex.hpp"' '#include <string>'
put src/nostr/event/event.cpp '#include "nostr/json/writer.hpp"' '#  include "base/error.hpp"'
put src/nostr/wire/filter.cpp '#include "nostr/event/event.hpp"' '#include "nostr/json/read.hpp"' '#include "nostr/wire/filter.hpp"'
put src/nostr/relay/subscription.cpp '#include "nostr/wire/envelopes.hpp"' '#include "nostr/event/event.hpp"'
put src/toolkit/relay.cpp '#include "nostr/relay/relay.hpp"' '// #include "cli/root.hpp" is not wanted here'
put src/roundtable/client.hpp '#include "toolkit/relay.hpp"' '#include <nostr/event/event.hpp>'
put src/cli/start.cpp '#include "roundtable/client.hpp"' '#include "base/quote.hpp"' '#include <CLI/CLI.hpp>'
put src/cli/buildinfo.hpp.in '#include "cli/command.hpp"'
put src/nostr/relay/connection.cpp '#include <boost/beast/websocket.hpp>'
put tests/support/test_relay.cpp '#include <boost/beast.hpp>'
put tests/nostr/relay_test.cpp '#include "nostr/relay/relay.hpp"' '#include <boost/asio.hpp>'

clean=$("$check" "$tree" "${graph[@]}" 2>&1) && rc=0 || rc=$?
if [[ $rc != 0 || -n $clean ]]; then
  printf 'clean tree: status %s, report:\n%s\n' "$rc" "$clean"
  exit 1
fi

# Faults: upward and sideways includes, a skipped layer, angle brackets, a
# folder outside the graph, back-arrows and a folder outside the graph
# inside a layer with sublayers, Beast outside its two homes.
put src/base/path.cpp '#include "base/path.hpp"' '#include <toolkit/store.hpp>'
put src/nostr/wire/filter.hpp '#pragma once' ' # include "roundtable/records.hpp"'
put src/toolkit/store.cpp '#include "cli/config.hpp"'
put src/cli/read.cpp '#include "roundtable/thread.hpp"' '#include "nostr/relay/relay.hpp"'
put src/extra/thing.cpp '#include "base/error.hpp"'
put src/nostr/json/read.cpp '#include "nostr/json/read.hpp"' '#include "nostr/event/event.hpp"'
put src/nostr/event/keys.cpp '#include <nostr/wire/filter.hpp>'
put src/nostr/nip19/nip19.cpp '#include "nostr/event/keys.hpp"'
put src/nostr/misc/thing.cpp '#include "base/error.hpp"'
put src/nostr/relay/relay.cpp '#include <boost/beast/core.hpp>'
put tests/nostr/frame_test.cpp '#include "boost/beast/websocket.hpp"'
put bench/wire.cpp '#include <boost/beast.hpp>'

want='src/extra: not a layer
src/nostr/misc: not a layer
src/base/path.cpp:2: base may not use toolkit: #include <toolkit/store.hpp>
src/cli/read.cpp:2: cli may not use nostr/relay: #include "nostr/relay/relay.hpp"
src/nostr/event/keys.cpp:1: nostr/event may not use nostr/wire: #include <nostr/wire/filter.hpp>
src/nostr/json/read.cpp:2: nostr/json may not use nostr/event: #include "nostr/event/event.hpp"
src/nostr/nip19/nip19.cpp:1: nostr/nip19 may not use nostr/event: #include "nostr/event/keys.hpp"
src/nostr/wire/filter.hpp:2: nostr/wire may not use roundtable:  # include "roundtable/records.hpp"
src/toolkit/store.cpp:1: toolkit may not use cli: #include "cli/config.hpp"
bench/wire.cpp:1: Beast belongs to src/nostr/relay/connection.cpp and tests/support: #include <boost/beast.hpp>
src/nostr/relay/relay.cpp:1: Beast belongs to src/nostr/relay/connection.cpp and tests/support: #include <boost/beast/core.hpp>
tests/nostr/frame_test.cpp:1: Beast belongs to src/nostr/relay/connection.cpp and tests/support: #include "boost/beast/websocket.hpp"'

got=$("$check" "$tree" "${graph[@]}" 2>&1) && rc=0 || rc=$?
if [[ $rc != 1 || $got != "$want" ]]; then
  printf 'faulty tree: status %s, report:\n%s\n--- wanted:\n%s\n' "$rc" "$got" "$want"
  exit 1
fi
