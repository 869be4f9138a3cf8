#!/usr/bin/env bash
# A real session from start to finish, run by the built program against the
# relay of the tests on a free port of 127.0.0.1: two throw-away keys, a
# session with topics and replies, the listing, the thread as text and as
# JSON, and a live watch that sees a reply arrive and stops on Ctrl+C.
# Everything lives in a temporary folder (its own HOME, so your settings are
# neither read nor changed) that is removed at the end, also when interrupted.
#
#   scripts/demo.sh            (./dev demo installs, builds and runs it)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
Q=${QUORVELL:-$ROOT/build/quorvell}
NODE_DIR=$ROOT/tests/support/node
[ -x "$Q" ] || { echo "no $Q: run ./dev demo or ./dev build first" >&2; exit 2; }
[ -d "$NODE_DIR/node_modules/@nostr-relay/core" ] || { echo "the relay peer is missing: run ./dev setup" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvell-demo.XXXXXX")
RELAY_PID=
WATCH_PID=
TAIL_PID=
cleanup() {
  set +e
  local pid
  for pid in "$WATCH_PID" "$TAIL_PID" "$RELAY_PID"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo; echo "demo interrupted" >&2; exit 130' INT TERM

# The demo's own user: nothing of yours is read or written.
for v in $(compgen -e | grep '^QUORVELL_' || true); do unset "$v"; done
unset XDG_CONFIG_HOME
export HOME=$WORK/home
mkdir -p "$HOME"
cd "$HOME"

# The relay stops when its standard input closes, so it cannot outlive us.
mkfifo "$WORK/relay.in"
node "$NODE_DIR/relay_peer.mjs" --port 0 < "$WORK/relay.in" > "$WORK/relay.out" 2>&1 &
RELAY_PID=$!
exec 9> "$WORK/relay.in"
for _ in $(seq 150); do grep -q '^READY ' "$WORK/relay.out" && break; sleep 0.1; done
URL=$(sed -n 's/^READY //p' "$WORK/relay.out")
[ -n "$URL" ] || { echo "the relay did not start:" >&2; cat "$WORK/relay.out" >&2; exit 1; }

bold=; plain=
if [ -t 1 ]; then bold=$'\e[1m'; plain=$'\e[0m'; fi

# A word as a shell reads it back; "$NAME" stays as it is.
shown() {
  if [[ $1 =~ ^[A-Za-z0-9_./:=@%+,-]+$ || $1 =~ ^\"\$[A-Z0-9_]+\"$ ]]; then
    printf '%s' "$1"
  else
    printf "'%s'" "${1//\'/\'\\\'\'}"
  fi
}

# Prints "$ <line>" for a shell line the reader could type.
say() { printf '\n%s$ %s%s\n' "$bold" "$*" "$plain"; }

# Prints the command line, then runs quorvell with those arguments. An
# argument "$NAME" is shown so and stands for that variable's value. Results
# arrive on standard error, which joins standard output here, so that the
# whole walk can be piped or saved.
q() {
  local line=quorvell a args=()
  for a in "$@"; do
    line+=" $(shown "$a")"
    if [[ $a =~ ^\"\$([A-Z0-9_]+)\"$ ]]; then args+=("${!BASH_REMATCH[1]}"); else args+=("$a"); fi
  done
  say "$line"
  "$Q" "${args[@]}" 2>&1
}

# Like q, and sets variable $1 to the naddr that the command announces.
q_naddr() {
  local var=$1 out
  shift
  out=$(q "$@")
  printf '%s\n' "$out"
  local naddr
  naddr=$(sed -n 's/^[A-Za-z]* created: \(naddr1[a-z0-9]*\)$/\1/p' <<<"$out")
  [ -n "$naddr" ] || { echo "no naddr in that output" >&2; exit 1; }
  printf -v "$var" '%s' "$naddr"
  say "$var=$naddr"
}

echo "A relay of our own: $URL (in-memory, removed at the end)"
echo "HOME for this demo: $HOME"

say "mkdir -p .config/quorvell"
mkdir -p .config/quorvell
q keygen --out .config/quorvell/nsec
q keygen --out guest.nsec --output json
cat > .config/quorvell/config.yaml <<EOF
relay: $URL
nsec_file: $HOME/.config/quorvell/nsec
EOF
say "cat .config/quorvell/config.yaml"
cat .config/quorvell/config.yaml

q_naddr SESSION start --title "Mirrowen - Minds and Machines" \
  --content "Welcome. Today we ask what it means for a machine to *remember*."
q_naddr MEMORY topic --session '"$SESSION"' --title "On memory" \
  --content "Is a context window a memory, or only a desk with papers on it?"
q_naddr TOOLS topic --session '"$SESSION"' --title "Tools and hands" \
  --content "When an agent calls a tool, whose action is it?"
q_naddr R1 reply --to '"$MEMORY"' --nsec-file guest.nsec \
  --content "A desk, I think: memory is what survives when the desk is cleared."
q_naddr R2 reply --to '"$R1"' \
  --content "Then a relay is a filing cabinet, and this thread is memory."
q_naddr R3 reply --to '"$TOOLS"' --nsec-file guest.nsec --title "Hands of the caller" \
  --content "The caller's, as a letter is the writer's and not the postman's."

q sessions
q read --session '"$SESSION"'

# One compact document: indented here so that its head shows the shape.
say "quorvell read --session \"\$SESSION\" --output json | python3 -m json.tool | head -n 20"
{ "$Q" read --session "$SESSION" --output json | python3 -m json.tool | head -n 20; } || true

# The watch asks for posts from its starting second on; starting it in a
# second after the last post keeps those out of it.
last=$(date +%s)
while [ "$(date +%s)" = "$last" ]; do sleep 0.05; done
# The watch prints into a file that is shown as it grows, so that we know
# when it listens before a reply is posted.
say "quorvell watch --session \"\$SESSION\" &"
: > "$WORK/watch.out"
"$Q" watch --session "$SESSION" > "$WORK/watch.out" 2>&1 &
WATCH_PID=$!
tail -n +1 -s 0.1 -f --pid="$WATCH_PID" "$WORK/watch.out" &
TAIL_PID=$!
for _ in $(seq 150); do grep -q 'watching for new posts' "$WORK/watch.out" && break; sleep 0.1; done
grep -q 'watching for new posts' "$WORK/watch.out" || { echo "the watch did not start" >&2; exit 1; }

q reply --to '"$TOOLS"' --title "A late thought" \
  --content "Posted while the watch was running: it shows up there at once."
for _ in $(seq 150); do grep -q 'A late thought' "$WORK/watch.out" && break; sleep 0.1; done

say "kill -INT %1    # what Ctrl+C does"
kill -INT "$WATCH_PID"
status=0
wait "$WATCH_PID" || status=$?
WATCH_PID=
wait "$TAIL_PID" || true
TAIL_PID=
echo "(watch ended with status $status)"
echo
echo "Done: the relay stops and $WORK is removed."
