# Shared by the benchmark scripts (source it).

# Waits for orvane-ttyd's "listening on" line in the log file $1 and prints
# the port; prints nothing when none came within 5 seconds.
ttyd_port() {
  local port
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$1")
    [ -n "$port" ] && { echo "$port"; return; }
    sleep 0.05
  done
}

# Waits for a peer's "READY PORT" line in the file $1 and prints the port;
# prints nothing when none came within 5 seconds.
ready_port() {
  local port
  for _ in $(seq 100); do
    port=$(sed -n 's/^READY \([0-9]*\)$/\1/p' "$1")
    [ -n "$port" ] && { echo "$port"; return; }
    sleep 0.05
  done
}
