#!/usr/bin/env bash
# Whole-process time of opening a session: `quorvell start` against a
# nostr-tools script doing the same job (sign the anchor, connect, publish,
# wait for the OK), both against the real relay of the tests on loopback.
# Runs alternate (quorvell, script, quorvell, ...); each run opens a session
# on a date of its own, so no run meets an earlier post.
#
#   bench/publish_bench.sh [RUNS]      (default 20; needs build/quorvell and ./dev setup)
#   bench/publish_bench.sh serve       keeps the relay up and prints one command line
#                                      for each side, for timing with a tool of your own
#   bench/publish_bench.sh keys [RUNS] two `start` at once, of one key and of two keys,
#                                      against one alone: commands of one key take turns
#                                      under its lock, those of two keys should not wait
#
# A second `start` by the same author on the same date is refused, by design:
# every timed run must name a new date, as the printed command lines do.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
MODE=time
case "${1:-}" in serve | keys) MODE=$1; shift ;; esac
RUNS=${1:-20}
Q=${QUORVELL:-$ROOT/build/quorvell}
NODE_DIR=$ROOT/tests/support/node
[ -x "$Q" ] || { echo "no $Q: build it first" >&2; exit 2; }
[ -d "$NODE_DIR/node_modules/nostr-tools" ] || { echo "nostr-tools missing: run ./dev setup" >&2; exit 2; }
# The script resolves its packages through a link beside it.
[ -e "$ROOT/bench/node/node_modules" ] || ln -s ../../tests/support/node/node_modules "$ROOT/bench/node/node_modules"

WORK=$(mktemp -d)
RELAY_PID=
cleanup() {
  [ -n "$RELAY_PID" ] && kill "$RELAY_PID" 2>/dev/null && wait "$RELAY_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# A fixed test key, never a real one.
echo nsec1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqps52s3re > "$WORK/key"
chmod 600 "$WORK/key"
mkfifo "$WORK/relay.in"
node "$NODE_DIR/relay_peer.mjs" --port 0 < "$WORK/relay.in" > "$WORK/relay.out" 2>&1 &
RELAY_PID=$!
exec 9> "$WORK/relay.in"  # the relay stops when this closes
for _ in $(seq 150); do grep -q '^READY ' "$WORK/relay.out" && break; sleep 0.1; done
URL=$(sed -n 's/^READY //p' "$WORK/relay.out")
[ -n "$URL" ] || { echo "the relay did not start:" >&2; cat "$WORK/relay.out" >&2; exit 1; }

if [ "$MODE" = serve ]; then
  # Each run takes the next number from its side's counter and makes a date
  # of it with shell built-ins only, so no extra process enters the timing.
  echo 0 > "$WORK/q.n"
  echo 0 > "$WORK/n.n"
  next='read n < C; echo $((n + 1)) > C; m=$((n / 28 % 12 + 101)); d=$((n % 28 + 101)); d=$((Y + n / 336))-${m#1}-${d#1}'
  qnext=${next//C/$WORK/q.n}; qnext=${qnext//Y/2030}
  nnext=${next//C/$WORK/n.n}; nnext=${nnext//Y/2130}
  echo "relay:    $URL"
  echo "quorvell: sh -c '$qnext; HOME=$WORK exec $Q start --relay $URL --nsec-file $WORK/key --title Bench --content body --date \$d'"
  echo "script:   sh -c '$nnext; exec node $ROOT/bench/node/publish.mjs $URL $WORK/key Bench body \$d'"
  echo "(Ctrl-C stops the relay)"
  trap 'exit 0' INT TERM
  while :; do sleep 3600 & wait $!; done
fi

# The i-th date from a fixed day.
day() { date -u -d "2030-01-01 + $1 days" +%Y-%m-%d; }

# Runs a command once, prints its wall time in microseconds (the shell's own
# clock: no extra process inside the measurement); fails on a non-zero exit.
timed() {
  local t0 t1
  t0=${EPOCHREALTIME/./}
  if ! "$@" >/dev/null 2>"$WORK/last.err"; then
    echo "failed: $*" >&2; cat "$WORK/last.err" >&2; exit 1
  fi
  t1=${EPOCHREALTIME/./}
  echo $((t1 - t0))
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print int((a[NR/2]+a[NR/2+1])/2)}'; }

export HOME=$WORK

if [ "$MODE" = keys ]; then
  "$Q" keygen --out "$WORK/key2" >/dev/null
  # Both commands of a pair, started together; the wall time until both ended.
  pair() {
    local t0 t1 a b
    t0=${EPOCHREALTIME/./}
    "$Q" start --relay "$URL" --nsec-file "$1" --title Pair --content "A session body." --date "$2" >/dev/null 2>"$WORK/a.err" &
    a=$!
    "$Q" start --relay "$URL" --nsec-file "$3" --title Pair --content "A session body." --date "$4" >/dev/null 2>"$WORK/b.err" &
    b=$!
    if ! wait $a || ! wait $b; then echo "failed:" >&2; cat "$WORK/a.err" "$WORK/b.err" >&2; exit 1; fi
    t1=${EPOCHREALTIME/./}
    echo $((t1 - t0))
  }
  : > "$WORK/one.us"; : > "$WORK/same.us"; : > "$WORK/two.us"
  timed "$Q" start --relay "$URL" --nsec-file "$WORK/key" --title Warm --content x --date "$(day 0)" >/dev/null
  for i in $(seq 1 "$RUNS"); do
    timed "$Q" start --relay "$URL" --nsec-file "$WORK/key" --title "Bench $i" --content "A session body." \
      --date "$(day $((5 * i)))" >> "$WORK/one.us"
    pair "$WORK/key" "$(day $((5 * i + 1)))" "$WORK/key" "$(day $((5 * i + 2)))" >> "$WORK/same.us"
    pair "$WORK/key" "$(day $((5 * i + 3)))" "$WORK/key2" "$(day $((5 * i + 4)))" >> "$WORK/two.us"
  done
  one=$(median < "$WORK/one.us")
  same=$(median < "$WORK/same.us")
  two=$(median < "$WORK/two.us")
  echo "runs each:               $RUNS"
  printf 'one start:               median %6.1f ms\n' "$(awk -v v="$one" 'BEGIN {print v/1000}')"
  printf 'two at once, one key:    median %6.1f ms  (%.2fx one)\n' "$(awk -v v="$same" 'BEGIN {print v/1000}')" \
    "$(awk -v v="$same" -v o="$one" 'BEGIN {print v/o}')"
  printf 'two at once, two keys:   median %6.1f ms  (%.2fx one)\n' "$(awk -v v="$two" 'BEGIN {print v/1000}')" \
    "$(awk -v v="$two" -v o="$one" 'BEGIN {print v/o}')"
  exit 0
fi

: > "$WORK/q.us"
: > "$WORK/n.us"
# One warm-up each, not counted.
timed "$Q" start --relay "$URL" --nsec-file "$WORK/key" --title Warm --content x --date "$(day 0)" >/dev/null
timed node "$ROOT/bench/node/publish.mjs" "$URL" "$WORK/key" Warm x "$(day 1)" >/dev/null
for i in $(seq 1 "$RUNS"); do
  timed "$Q" start --relay "$URL" --nsec-file "$WORK/key" --title "Bench $i" --content "A session body." \
    --date "$(day $((2 * i)))" >> "$WORK/q.us"
  timed node "$ROOT/bench/node/publish.mjs" "$URL" "$WORK/key" "Bench $i" "A session body." \
    "$(day $((2 * i + 1)))" >> "$WORK/n.us"
done

stats() { sort -n "$1" | awk '{a[NR]=$1} END {m = NR % 2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2;
  printf "median %6.1f ms  (min %.1f, max %.1f)", m/1000, a[1]/1000, a[NR]/1000}'; }
q=$(median < "$WORK/q.us")
n=$(median < "$WORK/n.us")
echo "runs each:             $RUNS"
echo "quorvell start:        $(stats "$WORK/q.us")"
echo "nostr-tools script:    $(stats "$WORK/n.us")"
awk -v q="$q" -v n="$n" 'BEGIN {printf "ratio script/quorvell: %.1fx\n", n/q}'
