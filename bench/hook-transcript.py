#!/usr/bin/env python3
"""Cost of `orvane hook` on a large transcript, measured side by side in one run.

1. First call of a stream on a transcript of SIZE_MB (default 200): its peak
   resident memory (goal < 32 MB), its wall time, and how many calls it takes
   until every line reached the server (each call delivers within its time
   budget; the rest waits behind the cursor), with the largest request body.
2. Steady state: a call that finds 1 KB new, beside a bare `orvane hook`
   start (the usage error: process start and exit only), alternating for
   ROUNDS rounds; the ratio of the medians (goal <= 1.2), for the large
   transcript and for a 1 MB one (goal: no growth with the transcript's size).

The server is tests/peers/metadata-recorder.js (answers 200 at once).
Usage: bench/hook-transcript.py [BUILD_DIR] [SIZE_MB] [ROUNDS]
"""
import json, os, shutil, statistics, subprocess, sys, tempfile, time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 200
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 30
orvane = os.path.join(build, "orvane")
if not os.access(orvane, os.X_OK):
    sys.exit(f"no {orvane} (build the orvane target)")

tmp = tempfile.mkdtemp(prefix="orvane-hookbench-")
env = dict(os.environ, HOME=tmp, ORVANE_HOME=tmp, TMUX_TMPDIR=tmp,
           NODE_PATH=os.path.join(root, "tests/peers/node_modules"))
for k in list(env):
    if k.startswith(("OTEL_", "DEDEZUDU_", "TOLVERN_", "ORVANE_DEBUG")):
        del env[k]
server = subprocess.Popen(["node", os.path.join(root, "tests/peers/metadata-recorder.js")],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
port = server.stdout.readline().split()[1]
bodies = []  # request body sizes, read by a thread so the server never blocks

import threading
def drain():
    for line in server.stdout:
        try:
            bodies.append(len(json.loads(line)["body"]))
        except (ValueError, KeyError):
            pass
threading.Thread(target=drain, daemon=True).start()


def run(args, stdin):
    """Runs orvane; returns (wall seconds, peak resident KB)."""
    start = time.perf_counter()
    p = subprocess.Popen([orvane] + args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, cwd=workspace, env=env)
    p.stdin.write(stdin)
    p.stdin.close()
    _, _, usage = os.wait4(p.pid, 0)
    return time.perf_counter() - start, usage.ru_maxrss


def session(stream, transcript):
    os.makedirs(os.path.join(tmp, ".orvane/sessions"), exist_ok=True)
    with open(os.path.join(tmp, f".orvane/sessions/{stream}.json"), "w") as f:
        json.dump({"streamId": stream, "serverHost": f"127.0.0.1:{port}", "workspace": workspace,
                   "startedAt": int(time.time()), "pid": os.getpid()}, f)
    return json.dumps({"session_id": "cs", "transcript_path": transcript, "cwd": workspace,
                       "prompt": "go"}).encode()


def transcript_of(path, mb):
    line = json.dumps({"type": "user", "message": {"content": [{"type": "text", "text": "x" * 1900}]}}) + "\n"
    with open(path, "w") as f:
        for _ in range(mb * 1024 * 1024 // len(line)):
            f.write(line)
    return line


def settle():
    """Waits until the recorder has printed everything it got."""
    last = -1
    while last != len(bodies):
        last = len(bodies)
        time.sleep(0.2)


workspace = os.path.join(tmp, "ws")
os.makedirs(workspace)
try:
    big = os.path.join(tmp, "big.jsonl")
    line = transcript_of(big, size_mb)
    total_lines = os.path.getsize(big) // len(line)
    event = session("bench001", big)

    wall, rss = run(["hook", "prompt"], event)
    calls = 1
    cursor_dir = os.path.join(tmp, ".orvane/transcripts/bench001")
    def cursor():
        for name in os.listdir(cursor_dir):
            if name.endswith(".offset"):
                return int(open(os.path.join(cursor_dir, name)).read() or 0)
        return 0
    first_rss, first_wall = rss, wall
    peak_rss = rss
    while cursor() < os.path.getsize(big) and calls < 1000:
        w, r = run(["hook", "prompt"], event)
        peak_rss = max(peak_rss, r)
        calls += 1
    settle()
    print(f"first call on {size_mb} MB ({total_lines} lines): {first_wall*1000:.0f} ms, "
          f"peak resident {first_rss/1024:.1f} MB (goal < 32 MB)")
    print(f"calls until every line was delivered: {calls}; peak resident over them {peak_rss/1024:.1f} MB; "
          f"requests {len(bodies)}, largest body {max(bodies)/1024:.0f} KB")

    small = os.path.join(tmp, "small.jsonl")
    transcript_of(small, 1)
    small_event = session("bench002", small)
    run(["hook", "prompt"], small_event)
    while True:  # catch up the small one too
        before = len(bodies)
        run(["hook", "prompt"], small_event)
        settle()
        if len(bodies) - before <= 1:
            break

    kb = (json.dumps({"type": "assistant", "message": {"content": [{"type": "text", "text": "y" * 900}]}}) + "\n")
    bare, steady_big, steady_small = [], [], []
    for _ in range(rounds):
        bare.append(run(["hook"], b"")[0])
        with open(big, "a") as f:
            f.write(kb)
        steady_big.append(run(["hook", "prompt"], event)[0])
        with open(small, "a") as f:
            f.write(kb)
        steady_small.append(run(["hook", "prompt"], small_event)[0])
    mb, ms, mm = statistics.median(bare), statistics.median(steady_big), statistics.median(steady_small)
    print(f"bare `orvane hook` start: median {mb*1000:.1f} ms over {rounds} rounds")
    print(f"steady call, 1 KB new, {size_mb} MB transcript: median {ms*1000:.1f} ms, "
          f"ratio to bare {ms/mb:.2f} (goal <= 1.2)")
    print(f"steady call, 1 KB new, 1 MB transcript: median {mm*1000:.1f} ms, ratio to bare {mm/mb:.2f}; "
          f"{size_mb} MB / 1 MB: {ms/mm:.2f} (goal ~1.0: no growth with size)")
finally:
    server.kill()
    server.wait()
    shutil.rmtree(tmp, ignore_errors=True)
