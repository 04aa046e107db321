#!/usr/bin/env bash
# Wall time of `orvane hook post-tool` (a whole process, as Claude Code runs
# it) with 1 KB of new transcript to post, with the redaction of secrets on
# (the default) and off (ORVANE_REDACT=0), alternating in one run. The goal
# for on is at most 1.05x off, medians compared.
# Usage: bench/hook-latency.sh [BUILD_DIR] [RUNS]   (defaults: build, 60; build the orvane target)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/common.sh"
build=${1:-$root/build}
runs=${2:-60}
orvane=$build/orvane
[ -x "$orvane" ] || { echo "no $orvane (build the orvane target)" >&2; exit 1; }
tmp=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

# A metadata endpoint that answers 200 at once.
node -e "require('http').createServer((q, s) => { q.resume(); q.on('end', () => s.end('{}')); })
  .listen(0, '127.0.0.1', function () { console.log('READY ' + this.address().port); });" >"$tmp/server.out" &
server_pid=$!
port=$(ready_port "$tmp/server.out")

export HOME=$tmp ORVANE_HOME=$tmp
unset ORVANE_DEBUG OTEL_EXPORTER_OTLP_ENDPOINT OTEL_EXPORTER_OTLP_TRACES_ENDPOINT || true
mkdir -p -m 0700 "$tmp/.orvane/sessions" "$tmp/ws"
cat >"$tmp/.orvane/sessions/bench001.json" <<JSON
{"streamId":"bench001","serverHost":"127.0.0.1:$port","workspace":"$tmp/ws","project":"","startedAt":1,"pid":$$}
JSON
transcript=$tmp/cs.jsonl
: >"$transcript"
words=$(printf 'the agent ran the tests and read the output of make check %.0s' $(seq 16))
line="{\"type\":\"assistant\",\"message\":{\"id\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"${words:0:940}\"}]}}"
event="{\"session_id\":\"cs\",\"transcript_path\":\"$transcript\",\"cwd\":\"$tmp/ws\",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"make check\"},\"tool_response\":\"ok\"}"

one() { # redact -> microseconds
  echo "$line" >>"$transcript"
  local s e
  s=$(date +%s%N)
  ORVANE_REDACT=$1 "$orvane" hook post-tool <<<"$event" >/dev/null
  e=$(date +%s%N)
  echo $(((e - s) / 1000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

one 1 >/dev/null  # warm the caches
on=() off=()
for _ in $(seq "$runs"); do
  on+=("$(one 1)")
  off+=("$(one 0)")
done
m_on=$(median "${on[@]}")
m_off=$(median "${off[@]}")
echo "hook, redaction on:  median ${m_on} us over $runs runs (${#line} bytes new each)"
echo "hook, redaction off: median ${m_off} us"
awk -v a="$m_on" -v b="$m_off" 'BEGIN { printf "ratio on/off:        %.3f (goal: at most 1.05)\n", a / b }'
