# Shared by the benchmark scripts (source it).

# Waits for a line of the file $1 that the sed expression $2 turns into a
# port, and prints it; prints nothing when none came within 5 seconds.
wait_port() {
  local port
  for _ in $(seq 100); do
    port=$(sed -n "$2" "$1")
    [ -n "$port" ] && { echo "$port"; return; }
    sleep 0.05
  done
}

# orvane-ttyd's "listening on" line.
ttyd_port() { wait_port "$1" 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p'; }

# A peer's "READY PORT" line.
ready_port() { wait_port "$1" 's/^READY \([0-9]*\)$/\1/p'; }
