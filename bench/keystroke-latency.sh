#!/usr/bin/env bash
# Keystroke latency: a viewer's key, sent as a keyboard message through the
# relay (relay_pump), against the same key typed locally into an attached tmux
# client and against `tmux send-keys`, each timed from the key to its echo in
# the terminal output the broadcast server receives, in turn in one run. The
# pane is a private tmux server's `cat` served by orvane-ttyd. Prints the p50
# and p90 of each way and the ratios of the p50s.
# Usage: bench/keystroke-latency.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 40;
#        build the orvane-ttyd and relay_pump targets)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/common.sh"
build=${1:-$root/build}
rounds=${2:-40}
ttyd=$build/orvane-ttyd
pump=$build/bench/relay_pump
[ -x "$ttyd" ] || { echo "no $ttyd (build the orvane-ttyd target)" >&2; exit 1; }
[ -x "$pump" ] || { echo "no $pump (build the relay_pump target)" >&2; exit 1; }
export NODE_PATH=$root/tests/peers/node_modules
tmp=$(mktemp -d)
export TMUX_TMPDIR=$tmp HOME=$tmp ORVANE_HOME=$tmp
unset TMUX
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  tmux kill-server 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

pin=4711
pin_hash=$(printf %s "$pin" | sha256sum | cut -d' ' -f1)
tmux new-session -d -s orvane-bench -n main -x 80 -y 24 cat
"$ttyd" --port 0 tmux attach -t orvane-bench:main 2>"$tmp/ttyd.log" &
pids+=($!)
port=$(ttyd_port "$tmp/ttyd.log")
[ -n "$port" ] || { echo "orvane-ttyd did not start" >&2; exit 1; }
coproc server { node "$here/keystroke-server.js" "$rounds" "$pin_hash" orvane-bench:main.0; }
pids+=($server_PID)
read -r ready server_port <&"${server[0]}"
[ "$ready" = READY ] || { echo "the server did not start" >&2; exit 1; }
ORVANE_KEYBOARD_PIN=$pin "$pump" "$port" "127.0.0.1:$server_port" &
pids+=($!)
echo "$rounds keys each way, in turn"
cat <&"${server[0]}"
