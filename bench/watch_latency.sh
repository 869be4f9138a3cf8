#!/usr/bin/env bash
# Live-watch latency benchmark: `quorvell watch` against a nostr-tools
# watcher, over the real relay on loopback (see bench/node/watch_latency.mjs).
#
#   bench/watch_latency.sh [--posts N] [--rounds R] [--resumes K]
#
# Needs the built binary (./dev build, or QUORVELL=path) and the test peers
# (./dev setup).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${QUORVELL:-build/quorvell}
[ -x "$bin" ] || { echo "no quorvell binary at $bin: run ./dev build first" >&2; exit 1; }
[ -d tests/support/node/node_modules/nostr-tools ] || { echo "test peers missing: run ./dev setup" >&2; exit 1; }
# The scripts import the peers installed for the tests.
ln -sfn ../../tests/support/node/node_modules bench/node/node_modules
exec node bench/node/watch_latency.mjs --quorvell "$bin" "$@"
