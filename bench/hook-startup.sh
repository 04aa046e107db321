#!/usr/bin/env bash
# Start-up of `orvane hook`: a hook call for a directory with no broadcast
# (read the event, find no session, exit) against /bin/true, alternating in one
# run. Prints the wall and processor time per start, the shared objects loaded
# at start, and the ratios. BASELINE="path/to/another/orvane ..." adds those
# builds (before/after figures of a change). Before lazy loading a start took 17 ms
# on an idle machine with 38 shared objects; the goal is at most 10 ms.
# Usage: bench/hook-startup.sh [BUILD_DIR] [STARTS] [ROUNDS]   (defaults: build, 200, 5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build}
starts=${2:-200}
rounds=${3:-5}
orvane=$build/orvane
[ -x "$orvane" ] || { echo "no $orvane (build the orvane target)" >&2; exit 1; }
read -r -a baselines <<<"${BASELINE:-}"
for b in "${baselines[@]}"; do [ -x "$b" ] || { echo "no $b" >&2; exit 1; }; done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp ORVANE_HOME=$tmp TMUX_TMPDIR=$tmp
unset ORVANE_DEBUG OTEL_EXPORTER_OTLP_ENDPOINT OTEL_EXPORTER_OTLP_TRACES_ENDPOINT
echo "{\"cwd\":\"$tmp\",\"transcript_path\":\"$tmp/t.jsonl\",\"session_id\":\"bench\"}" >"$tmp/event.json"

# STARTS runs of a command; prints "<wall ms per start> <processor ms per start>".
batch() {
  TIMEFORMAT='%R %U %S'
  local t
  t=$( { time (for ((i = 0; i < starts; i++)); do "$@" <"$tmp/event.json" >/dev/null; done) ; } 2>&1)
  awk -v n="$starts" '{ printf "%.3f %.3f", $1 * 1000 / n, ($2 + $3) * 1000 / n }' <<<"$t"
}

kinds=(true orvane)
for i in "${!baselines[@]}"; do kinds+=("b$i"); done
for _ in $(seq "$rounds"); do
  for k in "${kinds[@]}"; do
    case $k in
      true) batch /bin/true ;;
      orvane) batch "$orvane" hook prompt ;;
      b*) batch "${baselines[${k#b}]}" hook prompt ;;
    esac >>"$tmp/$k"
    echo >>"$tmp/$k"
  done
done

# Best wall time and best processor time of a kind over the rounds.
best() { awk -v c="$2" 'NF { print $c }' "$tmp/$1" | sort -g | head -1; }
objects() { LD_TRACE_LOADED_OBJECTS=1 "$1" | grep -c . || true; }
line() {
  printf "%-18s %7.2f ms wall %7.2f ms processor per start" "$1" "$(best "$2" 1)" "$(best "$2" 2)"
  [ -z "${3:-}" ] && echo || echo "  ($(objects "$3") shared objects)"
}
echo "$starts starts per round, best of $rounds rounds"
line "/bin/true:" true
line "orvane hook:" orvane "$orvane"
ratio() { awk -v a="$(best "$1" "$3")" -v b="$(best "$2" "$3")" 'BEGIN { printf "%.2f", a / b }'; }
echo "orvane hook / true: $(ratio orvane true 1)x wall, $(ratio orvane true 2)x processor"
for i in "${!baselines[@]}"; do
  echo "baseline $i: ${baselines[$i]}"
  line "  its hook:" "b$i" "${baselines[$i]}"
  echo "  orvane / it:      $(ratio orvane "b$i" 1)x wall, $(ratio orvane "b$i" 2)x processor"
done
