#!/usr/bin/env bash
# Output rate of orvane-ttyd, read by a `ws` client, beside the bare rate of
# the same output through a pseudo-terminal, measured in one run. The bare
# rate is the better of two plain readers (script(1), and a 64 KiB read loop
# in pty-reader.py). The goal is at least 85% of the bare rate.
# On a busy machine single runs scatter widely, so the measures alternate for
# ROUNDS rounds and the best time of each kind counts.
# Usage: bench/ttyserver-throughput.sh [BUILD_DIR] [BYTES] [ROUNDS]
#        (defaults: build, 100000000, 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build}
bytes=${2:-100000000}
rounds=${3:-3}
ttyd=$build/orvane-ttyd
[ -x "$ttyd" ] || { echo "no $ttyd (build the orvane-ttyd target)" >&2; exit 1; }
export NODE_PATH=$root/tests/peers/node_modules
# "y\n" leaves the terminal as "y\r\n".
expect=$((bytes / 2 * 3))
producer="yes | head -c $bytes"

now() { date +%s.%N; }

elapsed() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  echo "$t0 $t1" | awk '{printf "%.3f", $2 - $1}'
}

served() {
  local log pid port result
  log=$(mktemp)
  # The command lingers after its output so none of it is cut off at its exit.
  "$ttyd" --port 0 sh -c "$producer; sleep 30" 2>"$log" &
  pid=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$log")
    [ -n "$port" ] && break
    sleep 0.05
  done
  result=$(node "$here/ttyd-reader.js" "ws://127.0.0.1:$port/ws" "$expect")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$log"
  set -- $result
  if [ "$1" -lt "$expect" ]; then echo "orvane-ttyd delivered $1 of $expect bytes" >&2; exit 1; fi
  echo "$2"
}

rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a ? b : a) }'; }
t_script= t_reader= t_served=
for _ in $(seq "$rounds"); do
  t_script=$(best "$t_script" "$(elapsed script -qc "$producer" /dev/null)")
  t_reader=$(best "$t_reader" "$(elapsed python3 "$here/pty-reader.py" "$producer")")
  t_served=$(best "$t_served" "$(served)")
done
t_bare=$(best "$t_script" "$t_reader")
echo "script(1):            $(rate "$t_script") MB/s"
echo "64 KiB pty reader:    $(rate "$t_reader") MB/s"
echo "bare pseudo-terminal: $(rate "$t_bare") MB/s ($bytes bytes of yes in ${t_bare}s, the better of the two)"
echo "orvane-ttyd + ws:     $(rate "$t_served") MB/s ($bytes bytes of yes in ${t_served}s)"
awk -v a="$t_bare" -v b="$t_served" 'BEGIN { printf "ratio:                %.0f%% of bare (goal: at least 85%%)\n", 100 * a / b }'
