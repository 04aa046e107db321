#!/usr/bin/env bash
# What a viewer's join costs `orvane serve` as the number watching grows
# (bench/viewer-join.js): N viewers join one stream one after the other, and
# the server's CPU time a join is taken over windows of W joins ending at 100,
# 250, ... N viewers, and over S seconds of viewers leaving and joining with
# 100 and with N watching (goal: at N no more than 1.5 times at 100).
# BASELINE="path/to/another/orvane ..." runs the same joins against those
# builds too, alternating round by round (before/after figures of a change).
# Usage: bench/viewer-join.sh [BUILD_DIR] [N] [W] [ROUNDS] [S]
#        (defaults: build, 3000, 100, 1, 5; build the orvane target)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build}
n=${2:-3000}
[ -x "$build/orvane" ] || { echo "no $build/orvane (build the orvane target)" >&2; exit 1; }
[ -d "$root/tests/peers/node_modules/ws" ] || { echo "no Node ws (run scripts/install-deps)" >&2; exit 1; }
# The server and the viewers' process each hold a descriptor a viewer.
need=$((n + 256))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$need" ]; then
  ulimit -n "$need" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  [ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge "$need" ] ||
    { echo "ulimit -n is $(ulimit -n); $n viewers need $need (raise the hard limit)" >&2; exit 1; }
fi
exec node "$here/viewer-join.js" "$build/orvane" "$n" "${3:-100}" "${4:-1}" "${5:-5}"
