# Sourced by the whole-process benchmarks after `cd` to the source tree: the
# program and the npm test peers checked, medians, timed runs and a
# throw-away key. The functions write to $tmp, the caller's scratch folder.
Q=${QUORVELL:-$PWD/build/quorvell}
PEERS=tests/support/node
[ -x "$Q" ] || { echo "$Q is missing: cmake --build build --target quorvell" >&2; exit 2; }
[ -d "$PEERS/node_modules/@nostr-relay" ] || { echo "npm test peers missing: ./dev setup" >&2; exit 2; }
export TZ=UTC

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# timed NAME COMMAND...: appends "wall cpu peak_kib" of one run to $tmp/NAME,
# CPU to the microsecond (see rusage_run.py; time(1) counts user and system
# time in steps of 10 ms each); a failing run stops the benchmark.
timed() {
  local name=$1
  shift
  if ! bench/rusage_run.py "$tmp/last.out" "$tmp/$name" "$@"; then
    echo "failed: $*" >&2
    tail -n 5 "$tmp/last.out" >&2
    exit 1
  fi
}
# col NAME N: the median of column N of $tmp/NAME.
col() { awk -v c="$2" '{ print $c }' "$tmp/$1" | median; }

# new_key FILE: a fresh nsec, mode 0600.
new_key() {
  node -e "
    const { require } = await import('./bench/node/peers.mjs');
    const { generateSecretKey } = require('nostr-tools/pure');
    const nip19 = require('nostr-tools/nip19');
    process.stdout.write(nip19.nsecEncode(generateSecretKey()) + '\n');
  " --input-type=module >"$1"
  chmod 600 "$1"
}

# start_relay N: a fresh relay with an empty database, alive while its stdin
# (descriptor N+3 of this shell) is open; its URL in URLS[N]. stop_relays
# stops every relay started.
declare -a URLS
relay_pids=()
start_relay() {
  local n=$1
  rm -f "$tmp/relay$n.in" "$tmp/relay$n.out"
  mkfifo "$tmp/relay$n.in"
  node "$PEERS/relay_peer.mjs" --port 0 <"$tmp/relay$n.in" >"$tmp/relay$n.out" 2>&1 &
  relay_pids+=($!)
  eval "exec $((n + 3))>\"$tmp/relay$n.in\""
  for _ in $(seq 100); do
    URLS[$n]=$(sed -n 's/^READY //p' "$tmp/relay$n.out")
    [ -n "${URLS[$n]}" ] && return 0
    sleep 0.1
  done
  echo "relay $n did not start:" >&2
  cat "$tmp/relay$n.out" >&2
  exit 1
}
stop_relays() {
  for p in "${relay_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${relay_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  relay_pids=()
}
