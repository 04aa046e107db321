#!/usr/bin/env bash
# Fan-out of `orvane serve` to viewers reading through Node `ws`, measured side
# by side in one run (bench/viewer-fanout.js): the broadcaster's rate with 1,
# 10 and 50 viewers (goal: 50 >= 80% of 1), nine viewers beside a stalled one
# (goal >= 90% of ten that all read), a late joiner's first screen (goal: p99
# <= 100 ms) and 1,000 idle viewers' memory and CPU (goal < 100 MB, < 1%).
# BASELINE="path/to/another/orvane ..." runs the fan-out against those builds
# too, in the same rounds (before/after figures of a change).
# Usage: bench/viewer-fanout.sh [BUILD_DIR] [SECONDS PER RATE RUN] [PARTS]
#        (defaults: build, 4, fan,stall,late,idle; build the orvane target)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build}
[ -x "$build/orvane" ] || { echo "no $build/orvane (build the orvane target)" >&2; exit 1; }
[ -d "$root/tests/peers/node_modules/ws" ] || { echo "no Node ws (run scripts/install-deps)" >&2; exit 1; }
exec node "$here/viewer-fanout.js" "$build/orvane" "${2:-4}" "${3:-fan,stall,late,idle}"
