#!/usr/bin/env bash
# Output rate and processor time per byte of orvane-ttyd, read by a `ws`
# client, beside real ttyd on the same producer and reader when a `ttyd` is on
# PATH, and beside the bare rate of the same output through a pseudo-terminal
# (the better of script(1) and a 64 KiB read loop in pty-reader.py), all in one
# run. Goals: at least ttyd's rate with no more processor time per byte; with
# no ttyd here, at least 85% of the bare rate.
# Processor time is the server process's own (user + system), without the
# producer's; for the bare readers it is the reader's, start-up included.
# On a busy machine single runs scatter widely, so the measures alternate for
# ROUNDS rounds: the best time of each kind counts, and the median processor
# time. BASELINE=path/to/another/orvane-ttyd adds that build to the same run
# (before/after figures of a change).
# Usage: bench/ttyserver-throughput.sh [BUILD_DIR] [BYTES] [ROUNDS]
#        (defaults: build, 100000000, 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/common.sh"
build=${1:-$root/build}
bytes=${2:-100000000}
rounds=${3:-3}
ttyd=$build/orvane-ttyd
[ -x "$ttyd" ] || { echo "no $ttyd (build the orvane-ttyd target)" >&2; exit 1; }
baseline=${BASELINE:-}
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "no $baseline" >&2; exit 1; }
real_ttyd=$(command -v ttyd || true)
export NODE_PATH=$root/tests/peers/node_modules
# "y\n" leaves the terminal as "y\r\n".
expect=$((bytes / 2 * 3))
producer="yes | head -c $bytes"
tick=$(getconf CLK_TCK)
tmp=$(mktemp -d)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

now() { date +%s.%N; }

# Processor seconds (user + system) a live process used so far.
cpu_of() { awk -v t="$tick" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Runs a bare reader; prints "<seconds> <processor seconds>".
bare() {
  local t0 t1
  t0=$(now)
  /usr/bin/time -f "%U %S" -o "$tmp/time" "$@" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" '{ printf "%.3f %.3f", b - a, $1 + $2 }' "$tmp/time"
}

# Serves the producer with KIND (orvane, baseline or ttyd) and reads it with
# the `ws` client; prints "<seconds> <server processor seconds>".
served() {
  local kind=$1 log=$tmp/server.log port result cpu
  : >"$log"
  # The command lingers after its output so none of it is cut off at its exit.
  case $kind in
    ttyd)
      port=$(free_port)
      "$real_ttyd" --interface 127.0.0.1 --port "$port" sh -c "$producer; sleep 30" 2>"$log" &
      server_pid=$!
      for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.05
      done
      ;;
    *)
      local bin=$ttyd
      [ "$kind" = orvane ] || bin=$baseline
      "$bin" --port 0 sh -c "$producer; sleep 30" 2>"$log" &
      server_pid=$!
      port=$(ttyd_port "$log")
      ;;
  esac
  result=$(node "$here/ttyd-reader.js" "ws://127.0.0.1:$port/ws" "$expect")
  cpu=$(cpu_of "$server_pid")
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  set -- $result
  if [ "$1" -lt "$expect" ]; then echo "$kind delivered $1 of $expect bytes" >&2; exit 1; fi
  echo "$2 $cpu"
}

kinds=(script reader orvane)
[ -z "$baseline" ] || kinds+=(baseline)
[ -z "$real_ttyd" ] || kinds+=(ttyd)
for _ in $(seq "$rounds"); do
  for k in "${kinds[@]}"; do
    case $k in
      script) bare script -qc "$producer" /dev/null ;;
      reader) bare python3 "$here/pty-reader.py" "$producer" ;;
      *) served "$k" ;;
    esac >>"$tmp/$k"
    echo >>"$tmp/$k"
  done
done

# Best time and median processor time of a kind: "<seconds> <cpu seconds>".
summary() {
  local best med
  best=$(awk 'NF { print $1 }' "$tmp/$1" | sort -g | head -1)
  med=$(awk 'NF { print $2 }' "$tmp/$1" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "$best $med"
}

line() {  # label seconds cpu
  awk -v l="$1" -v s="$2" -v c="$3" -v b="$bytes" \
    'BEGIN { printf "%-22s %7.1f MB/s  %6.2f ns of processor per byte  (%s s, %s s processor)\n", l, b / s / 1e6, c / b * 1e9, s, c }'
}

read -r t_script c_script <<<"$(summary script)"
read -r t_reader c_reader <<<"$(summary reader)"
read -r t_served c_served <<<"$(summary orvane)"
echo "$bytes bytes of yes, best of $rounds rounds (processor time: median)"
line "script(1):" "$t_script" "$c_script"
line "64 KiB pty reader:" "$t_reader" "$c_reader"
line "orvane-ttyd + ws:" "$t_served" "$c_served"
t_bare=$(awk -v a="$t_script" -v b="$t_reader" 'BEGIN { print (a < b ? a : b) }')
awk -v a="$t_bare" -v b="$t_served" 'BEGIN { printf "rate vs bare:          %.2fx (goal without ttyd: at least 0.85x)\n", a / b }'
if [ -n "$baseline" ]; then
  read -r t_base c_base <<<"$(summary baseline)"
  line "baseline + ws:" "$t_base" "$c_base"
  awk -v a="$t_base" -v b="$t_served" -v ca="$c_base" -v cb="$c_served" \
    'BEGIN { printf "vs baseline:           rate %.2fx, processor per byte %.2fx\n", a / b, cb / ca }'
fi
if [ -n "$real_ttyd" ]; then
  read -r t_ttyd c_ttyd <<<"$(summary ttyd)"
  line "ttyd ($real_ttyd) + ws:" "$t_ttyd" "$c_ttyd"
  awk -v a="$t_ttyd" -v b="$t_served" -v ca="$c_ttyd" -v cb="$c_served" \
    'BEGIN { printf "vs ttyd:               rate %.2fx (goal: at least 1.0x), processor per byte %.2fx (goal: at most 1.0x)\n", a / b, cb / ca }'
else
  echo "ttyd is not on PATH (it is not packaged here): compared with the bare pseudo-terminal only"
fi
