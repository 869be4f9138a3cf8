#!/usr/bin/env bash
# Whole-process timing of the program on three relays against one, all real
# relays of the tests on loopback. Figures are medians over paired runs (the
# commands take turns in each round).
#
#   bench/relays_bench.sh [runs]      (default 10; QUORVELL=path times another build)
#
# read: one session of POSTS posts (default 500) of 4 KB spread over three
# relays, each post on two of them, and the whole session on a fourth. Goals:
# the wall time of `read` on the three at most 1.2 times the slowest relay's
# own time to serve its share (a minimal client asking it the same questions),
# and its CPU time at most 1.5 times that of `read` of the whole session from
# the fourth relay alone.
# start: `start` on the three relays against `start` on one; goal: wall time
# at most 1.3 times.
#
# Needs build/quorvell and the npm test peers (./dev setup).
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-10}
POSTS=${POSTS:-500}
BYTES=4096
. bench/common.sh
tmp=$(mktemp -d)
trap 'stop_relays; [ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT

new_key "$tmp/key"

for n in 0 1 2 3; do start_relay "$n"; done
THREE="${URLS[0]},${URLS[1]},${URLS[2]}"
ONE=${URLS[3]}
NADDR=$(ALSO=$ONE node bench/node/fill.mjs "$THREE" session "$POSTS" "$BYTES")

# The same thread from the three relays as from the one that holds it whole.
HOME=$tmp "$Q" read --session "$NADDR" --relay "$THREE" --nsec-file "$tmp/key" 2>"$tmp/three.txt"
HOME=$tmp "$Q" read --session "$NADDR" --relay "$ONE" --nsec-file "$tmp/key" 2>"$tmp/one.txt"
if ! cmp -s "$tmp/three.txt" "$tmp/one.txt"; then
  echo "warning: read on three relays and on the whole one print different text" >&2
  diff "$tmp/three.txt" "$tmp/one.txt" | head -n 6 >&2
fi

for _ in $(seq "$RUNS"); do
  timed three env HOME="$tmp" "$Q" read --session "$NADDR" --relay "$THREE" --nsec-file "$tmp/key"
  timed one env HOME="$tmp" "$Q" read --session "$NADDR" --relay "$ONE" --nsec-file "$tmp/key"
  slowest=0
  for n in 0 1 2; do
    node bench/node/count.mjs "${URLS[$n]}" read "$NADDR" >"$tmp/count.out"
    ms=$(sed -n 's/^serving_ms=\([0-9.]*\).*/\1/p' "$tmp/count.out")
    slowest=$(awk -v a="$slowest" -v b="$ms" 'BEGIN { print (b > a ? b : a) }')
  done
  awk -v ms="$slowest" 'BEGIN { printf "%.4f\n", ms / 1000 }' >>"$tmp/serving"
done
tw=$(col three 1); tc=$(col three 2); ow=$(col one 1); oc=$(col one 2)
serving=$(median <"$tmp/serving")
echo "== read: one session of $POSTS posts of $BYTES bytes, each post on two of three relays ($RUNS runs, medians)"
printf '  %-40s wall %7.4f s   cpu %7.4f s\n' "quorvell, three relays" "$tw" "$tc" "quorvell, the whole on one relay" "$ow" "$oc"
printf '  %-40s wall %7.4f s\n' "slowest relay serving its share" "$serving"
awk -v tw="$tw" -v tc="$tc" -v oc="$oc" -v s="$serving" 'BEGIN {
  printf "  wall: three relays / slowest serving = %.2f (goal <= 1.2)\n", tw / s
  printf "  cpu: three relays / one relay = %.2f (goal <= 1.5)\n", tc / oc }'

# start: each run opens a session on a date of its own.
day() { date -u -d "2030-01-01 + $1 days" +%Y-%m-%d; }
for i in $(seq "$RUNS"); do
  timed start3 env HOME="$tmp" "$Q" start --title Bench --content body --date "$(day "$i")" --relay "$THREE" --nsec-file "$tmp/key"
  timed start1 env HOME="$tmp" "$Q" start --title Bench --content body --date "$(day $((i + 1000)))" --relay "$ONE" --nsec-file "$tmp/key"
done
s3=$(col start3 1); s1=$(col start1 1)
echo "== start ($RUNS runs, medians)"
printf '  %-40s wall %7.4f s   cpu %7.4f s\n' "quorvell, three relays" "$s3" "$(col start3 2)" "quorvell, one relay" "$s1" "$(col start1 2)"
awk -v a="$s3" -v b="$s1" 'BEGIN { printf "  wall: three relays / one relay = %.2f (goal <= 1.3)\n", a / b }'
