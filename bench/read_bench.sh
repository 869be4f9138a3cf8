#!/usr/bin/env bash
# Whole-process timing of the reading commands against the real relay on
# loopback, side by side with a nostr-tools script doing the same job and with
# a minimal client that only asks the same questions (the relay's own serving
# time). Figures are medians over the runs; the commands take turns.
#
#   bench/read_bench.sh [runs]        (default 10; QUORVELL=path times another build)
#   POSTS=5000 bench/read_bench.sh 5  (sessions of 5,000 posts: several pages)
#
# Needs build/quorvell and the npm test peers (./dev setup). Goals: the
# program's CPU time at least 30 times below the script's, its wall time at
# most 1.2 times the relay's serving time, its peak memory at most 3 times
# the content read, and `sessions` receiving at most 2 times the bytes of
# the anchors themselves when the relay holds POSTS posts in 100 sessions.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-10}
POSTS=${POSTS:-500}
BYTES=4096
. bench/common.sh
tmp=$(mktemp -d)
trap 'stop_relays; [ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT

# A fresh relay for each case, in URL.
fresh_relay() {
  stop_relays
  start_relay 0
  URL=${URLS[0]}
}


# compare LABEL QUORVELL_ARGS... -- SCRIPT_ARGS...: one round of checks, then
# RUNS rounds of the three side by side, then the figures.
compare() {
  local label=$1
  shift
  local qargs=() sargs=()
  while [ "$1" != "--" ]; do qargs+=("$1"); shift; done
  shift
  sargs=("$@")
  rm -f "$tmp/q" "$tmp/s" "$tmp/c" "$tmp/serving"

  "$Q" "${qargs[@]}" --relay "$URL" --nsec-file "$tmp/key" 2>"$tmp/q.txt"
  node bench/node/read.mjs "$URL" "${sargs[@]}" >"$tmp/s.txt"
  # The two encoders order an naddr's fields differently; both are valid.
  local masked='s/naddr1[a-z0-9]*…[a-z0-9]*/naddr/'
  if ! diff <(sed "$masked" "$tmp/q.txt") <(sed "$masked" "$tmp/s.txt") >"$tmp/diff"; then
    echo "warning: the program and the script print different text for $label:" >&2
    head -n 6 "$tmp/diff" >&2
  fi
  for _ in $(seq "$RUNS"); do
    timed q "$Q" "${qargs[@]}" --relay "$URL" --nsec-file "$tmp/key"
    timed s node bench/node/read.mjs "$URL" "${sargs[@]}"
    timed c node bench/node/count.mjs "$URL" "${sargs[@]}"
    sed -n 's/^serving_ms=\([0-9.]*\).*/\1/p' "$tmp/last.out" | awk '{ printf "%.4f\n", $1 / 1000 }' >>"$tmp/serving"
  done
  local qw qc sw sc cw cc serving
  qw=$(col q 1); qc=$(col q 2); sw=$(col s 1); sc=$(col s 2); cw=$(col c 1); cc=$(col c 2)
  serving=$(median <"$tmp/serving")
  echo "== $label ($RUNS runs, medians; $(sed -n 's/.*events=//p' "$tmp/last.out") events served)"
  printf '  %-28s wall %7.4f s   cpu %7.4f s\n' "quorvell" "$qw" "$qc" "nostr-tools script" "$sw" "$sc" \
    "minimal client (process)" "$cw" "$cc"
  printf '  %-28s wall %7.4f s\n' "relay serving (first REQ to last EOSE)" "$serving"
  local qm content=${CONTENT_BYTES:-0}
  qm=$(col q 3)
  awk -v qc="$qc" -v sc="$sc" -v qw="$qw" -v serving="$serving" -v qm="$qm" -v content="$content" 'BEGIN {
    printf "  cpu: script / quorvell = %.1fx (goal >= 30)\n", sc / qc
    printf "  wall: quorvell / relay serving = %.2f (goal <= 1.2)\n", qw / serving
    printf "  peak memory: quorvell %.1f MiB", qm / 1024
    if (content > 0) printf ", %.2f x the content read (goal <= 3)", qm * 1024 / content
    printf "\n"
  }'
}

new_key "$tmp/key"

fresh_relay
NADDR=$(node bench/node/fill.mjs "$URL" session "$POSTS" "$BYTES")
CONTENT_BYTES=$((POSTS * BYTES)) compare "read: one session of $POSTS posts of $BYTES bytes" \
  read --session "$NADDR" -- read "$NADDR"

fresh_relay
ANCHOR_BYTES=$(node bench/node/fill.mjs "$URL" forum "$POSTS" "$BYTES" | sed -n 's/^anchor_bytes=//p')
compare "sessions: $POSTS posts in 100 sessions of $BYTES bytes" sessions -- sessions
EVENT_BYTES=$(sed -n 's/.* event_bytes=\([0-9]*\).*/\1/p' "$tmp/last.out")
FIRST_BYTES=$(sed -n 's/.*first_query_bytes=\([0-9]*\).*/\1/p' "$tmp/last.out")
awk -v e="$EVENT_BYTES" -v f="$FIRST_BYTES" -v a="$ANCHOR_BYTES" 'BEGIN {
  printf "  received: %d bytes of events for %d bytes of anchors = %.2f x (goal <= 2)\n", e, a, e / a
  printf "    of which the newest posts with the hashtag (one page): %d bytes; the anchors by d tag: %.2f x\n", f, (e - f) / a }'

fresh_relay
node bench/node/fill.mjs "$URL" sessions "$POSTS" "$BYTES"
compare "sessions: $POSTS sessions of $BYTES bytes" sessions -- sessions
