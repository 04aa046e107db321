#!/usr/bin/env bash
# The idle cost of a broadcast: orvane live with four agent panes against the
# fake broadcast server, nothing changing on screen, two rounds. Prints per
# process kind (orchestrator, terminal servers, screen processes, the tmux
# server, tmux clients, children started and reaped within a round, the
# panes' shells) the processor time in percent of one core and the memory,
# both RSS and PSS (which shares a library's pages among the processes that
# map it), and the totals. With a real `ttyd` on PATH the same set runs with it
# in place of the bundled terminal server and the ratio is printed; none is
# packaged here, so then the comparison is skipped and said so. The threads of
# each kind are counted, and the orchestrator's with one pane and with four.
# BASELINE="path/to/another/orvane ..." runs the same set with those builds
# (each with its orvane-ttyd and orvane-fkeybar beside it) after this one's,
# and prints the ratios (before/after figures of a change).
# Usage: bench/idle.sh [BUILD_DIR] [SECONDS] [ROUNDS]   (defaults: build, 60, 2;
#        build the orvane and orvane-ttyd targets; orvane brings orvane-fkeybar)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-60}
rounds=${3:-2}
for b in orvane orvane-fkeybar orvane-ttyd; do
  [ -x "$build/$b" ] || { echo "no $build/$b (build the $b target)" >&2; exit 1; }
done
read -r -a baselines <<<"${BASELINE:-}"
for o in "${baselines[@]}"; do
  for b in orvane orvane-fkeybar orvane-ttyd; do
    [ -x "$(dirname "$o")/$b" ] || { echo "no $(dirname "$o")/$b" >&2; exit 1; }
  done
done
exec python3 "$here/idle.py" "$build" "$root" "$seconds" "$rounds"
