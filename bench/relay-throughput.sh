#!/usr/bin/env bash
# Rate of the relay forwarding terminal output from a fast producer (yes,
# through orvane-ttyd) to a sink server, beside a plain `ws` client reading
# the same producer from orvane-ttyd directly, measured in one run. The goal
# is at least 90% of the direct rate. Measures alternate for ROUNDS rounds;
# the best time of each kind and the median of the rounds' ratios are shown
# (single runs scatter by tens of percent on two shared cores, where the
# producer, the terminal server, the relay and the sink all compete). The
# relay's own processor time is printed per round: it is what the relay
# costs, independent of that scatter. The relay runs twice a round, with the
# redaction of secrets on (the default) and off (ORVANE_REDACT=0); the goal
# for on is at least 90% of off. BASELINE="path/to/another/relay_pump ..." adds
# those relays (redaction on) to every round, beside the same orvane-ttyd and
# sink (before/after figures of a change).
# Usage: bench/relay-throughput.sh [BUILD_DIR] [BYTES] [ROUNDS]
#        (defaults: build, 100000000, 3; build the orvane-ttyd and relay_pump targets)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/common.sh"
build=${1:-$root/build}
bytes=${2:-100000000}
rounds=${3:-3}
ttyd=$build/orvane-ttyd
pump=$build/bench/relay_pump
[ -x "$ttyd" ] || { echo "no $ttyd (build the orvane-ttyd target)" >&2; exit 1; }
[ -x "$pump" ] || { echo "no $pump (build the relay_pump target)" >&2; exit 1; }
read -r -a baselines <<<"${BASELINE:-}"
for b in "${baselines[@]}"; do [ -x "$b" ] || { echo "no $b" >&2; exit 1; }; done
export NODE_PATH=$root/tests/peers/node_modules
# "y\n" leaves the terminal as "y\r\n".
expect=$((bytes / 2 * 3))
producer="yes | head -c $bytes"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Starts orvane-ttyd with the producer; sets ttyd_pid and ttyd_port.
start_ttyd() {
  local log=$tmp/ttyd.log
  : >"$log"
  # The command lingers after its output so none of it is cut off at its exit.
  "$ttyd" --port 0 sh -c "$producer; sleep 30" 2>"$log" &
  ttyd_pid=$!
  ttyd_port=$(ttyd_port "$log")
}

stop() { kill "$@" 2>/dev/null || true; wait "$@" 2>/dev/null || true; }

check() { # result-line what
  set -- $1 "$2"
  if [ "$1" -lt "$expect" ]; then echo "$3 delivered $1 of $expect bytes" >&2; exit 1; fi
  echo "$2"
}

direct() {
  start_ttyd
  local result
  result=$(node "$here/ttyd-reader.js" "ws://127.0.0.1:$ttyd_port/ws" "$expect")
  stop "$ttyd_pid"
  check "$result" "direct reader"
}

relayed() { # redact: 1 or 0; the relay (default: this build's)
  local relay=${2:-$pump}
  start_ttyd
  local out=$tmp/sink.out port result
  : >"$out"
  node "$here/relay-sink.js" "$expect" >"$out" &
  local sink_pid=$!
  port=$(ready_port "$out")
  ORVANE_REDACT=$1 "$relay" "$ttyd_port" "127.0.0.1:$port" &
  local pump_pid=$!
  wait "$sink_pid" || true
  result=$(sed -n '2p' "$out")
  # The relay's own processor time: the rate above is bound by the producer
  # and the shared cores, this shows what the relay itself costs.
  if [ -r "/proc/$pump_pid/stat" ]; then
    read -r -a st <"/proc/$pump_pid/stat"
    echo "relay cpu (redaction $1${2:+, $2}): $(( (st[13] + st[14]) * 1000 / $(getconf CLK_TCK) )) ms" >&2
  fi
  stop "$pump_pid" "$ttyd_pid"
  check "$result" "relay"
}

rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a ? b : a) }'; }

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

t_direct= t_relay= t_off= ratios= redact_ratios=
declare -A t_base base_ratios
for i in $(seq "$rounds"); do
  d=$(direct)
  r=$(relayed 1)
  o=$(relayed 0)
  t_direct=$(best "$t_direct" "$d")
  t_relay=$(best "$t_relay" "$r")
  t_off=$(best "$t_off" "$o")
  ratio=$(awk -v a="$d" -v b="$r" 'BEGIN { printf "%.0f", 100 * a / b }')
  redact_ratio=$(awk -v a="$o" -v b="$r" 'BEGIN { printf "%.0f", 100 * a / b }')
  echo "round $i: direct ${d}s, relay ${r}s, relay without redaction ${o}s, ratio ${ratio}%, redaction on/off ${redact_ratio}%" >&2
  for j in "${!baselines[@]}"; do
    x=$(relayed 1 "${baselines[$j]}")
    t_base[$j]=$(best "${t_base[$j]:-}" "$x")
    base_ratios[$j]="${base_ratios[$j]:-} $(awk -v a="$x" -v b="$r" 'BEGIN { printf "%.0f", 100 * a / b }')"
    echo "round $i: baseline $j relay ${x}s" >&2
  done
  ratios="$ratios $ratio"
  redact_ratios="$redact_ratios $redact_ratio"
done
echo "direct ws reader: $(rate "$t_direct") MB/s ($bytes bytes of yes in ${t_direct}s)"
echo "through relay:    $(rate "$t_relay") MB/s ($bytes bytes of yes in ${t_relay}s)"
echo "relay, no redaction: $(rate "$t_off") MB/s ($bytes bytes of yes in ${t_off}s)"
awk -v a="$t_direct" -v b="$t_relay" 'BEGIN { printf "ratio:            %.0f%% of direct, best times (goal: at least 90%%)\n", 100 * a / b }'
echo "median ratio:     $(median $ratios)% of direct over $rounds rounds"
awk -v a="$t_off" -v b="$t_relay" 'BEGIN { printf "redaction:        %.0f%% of the rate without it, best times (goal: at least 90%%)\n", 100 * a / b }'
echo "median redaction: $(median $redact_ratios)% of the rate without it over $rounds rounds"
for j in "${!baselines[@]}"; do
  echo "baseline $j: ${baselines[$j]}"
  echo "  its relay:      $(rate "${t_base[$j]}") MB/s ($bytes bytes of yes in ${t_base[$j]}s)"
  awk -v a="${t_base[$j]}" -v b="$t_relay" -v d="$t_direct" 'BEGIN { printf "  this relay / its relay: %.0f%% of its rate, best times; it reached %.0f%% of direct\n", 100 * a / b, 100 * d / a }'
  echo "  median:         $(median ${base_ratios[$j]})% of its rate over $rounds rounds"
done
