# The idle cost of a broadcast, as an owner runs it: orvane on a terminal of
# its own against the fake broadcast server (tests/peers), live with four
# agent panes, then nothing drawn for SECONDS, ROUNDS times. Prints per round
# and process kind the processor time (percent of one core) and the memory,
# and the totals. Memory is shown two ways: RSS counts a shared library's
# pages once in every process that maps it; PSS (proportional set size, from
# smaps_rollup) divides each shared page among the processes that map it, so
# its sum is what the set really holds. The threads of each kind are counted
# too, and the orchestrator's once more while it has one pane, so that what a
# pane costs in threads shows. BASELINE (see bench/idle.sh) runs the same set
# with other builds after this one's and prints the ratios. The run is
# private: its own HOME, ORVANE_HOME and tmux server. See bench/idle.sh.
import fcntl
import http.client
import json
import os
import pty
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

build, root, seconds, rounds = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
orvane_bin = os.path.join(build, "orvane")
baselines = os.environ.get("BASELINE", "").split()
tick = os.sysconf("SC_CLK_TCK")
page_kb = os.sysconf("SC_PAGE_SIZE") // 1024


class UnixHTTP(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=10)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(self.path)


def control(sock, method, path, body=None):
    c = UnixHTTP(sock)
    try:
        c.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
        r = c.getresponse()
        return r.status, r.read().decode()
    finally:
        c.close()


def wait(pred, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        try:
            if pred():
                return
        except (OSError, http.client.HTTPException, ValueError):
            pass
        time.sleep(0.2)
    raise SystemExit("idle bench: timed out waiting for " + what)


def drain(fd):
    try:
        while os.read(fd, 65536):
            pass
    except OSError:
        pass


def stat(pid):
    """(ppid, utime+stime, cutime+cstime, rss KB, exe, comm, threads) or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            s = f.read()
        exe = ""
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            pass
    except OSError:
        return None
    comm = s[s.index("(") + 1:s.rindex(")")]
    f = s[s.rindex(")") + 2:].split()
    return int(f[1]), int(f[11]) + int(f[12]), int(f[13]) + int(f[14]), int(f[21]) * page_kb, exe, comm, int(f[17])


def pss_kb(pid):
    """The process's proportional set size in KB, or 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def processes(roots):
    """Every process below (and including) the roots: pid -> stat."""
    every = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = stat(int(name))
            if st:
                every[int(name)] = st
    children = {}
    for pid, st in every.items():
        children.setdefault(st[0], []).append(pid)
    out, todo = {}, list(roots)
    while todo:
        pid = todo.pop()
        if pid in every and pid not in out:
            out[pid] = every[pid]
            todo.extend(children.get(pid, []))
    return out


KINDS = ["orchestrator", "terminal servers", "screen processes", "tmux server", "tmux clients",
         "children started", "shells and agents"]


def kind(pid, st, orchestrator, tmux_server):
    exe, comm = st[4], st[5]
    if pid == orchestrator:
        return "orchestrator"
    if pid == tmux_server:
        return "tmux server"
    base = os.path.basename(exe)
    if base == "orvane-ttyd" or base == "ttyd":
        return "terminal servers"
    if base == "orvane" or base == "orvane-fkeybar":
        return "screen processes"
    if base.startswith("tmux") or comm.startswith("tmux"):
        return "tmux clients"
    return "shells and agents"


def threads_of(pid):
    """(entries of /proc/PID/task, Threads: of /proc/PID/status)."""
    tasks = len(os.listdir(f"/proc/{pid}/task"))
    with open(f"/proc/{pid}/status") as f:
        status = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return tasks, status


def run_set(orvane_bin, path_env, label):
    """Returns (processor %, PSS beyond tmux and the shells in MB, orchestrator threads with 1 and with 4 panes)."""
    tmp = subprocess.check_output(["mktemp", "-d"]).decode().strip()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TMUX") and k != "ORVANE_DEBUG"}
    env.update(HOME=tmp, ORVANE_HOME=tmp, TMUX_TMPDIR=tmp, TERM="xterm-256color", PATH=path_env,
               NODE_PATH=os.path.join(root, "tests/peers/node_modules"))
    env.pop("TOLVERN_SERVER", None)
    started = []
    try:
        server = subprocess.Popen(["node", os.path.join(root, "tests/peers/fake-broadcast.js")], env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        started.append(server)
        line = server.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != "READY":
            raise SystemExit("idle bench: the fake broadcast server did not start")
        threading.Thread(target=drain, args=(server.stdout.fileno(),), daemon=True).start()
        env["DEDEZUDU_SERVER"] = "127.0.0.1:" + line[1]
        os.makedirs(tmp + "/work")
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        orvane = subprocess.Popen([orvane_bin], stdin=slave, stdout=slave, stderr=slave, env=env, cwd=tmp + "/work",
                                  start_new_session=True)
        started.append(orvane)
        os.close(slave)
        threading.Thread(target=drain, args=(master,), daemon=True).start()
        sock = tmp + "/.orvane/control.sock"
        wait(lambda: control(sock, "GET", "/status")[0] == 200, 20, "the control socket")
        control(sock, "POST", "/start-stream", '{"shareProjectInfo":false}')
        wait(lambda: json.loads(control(sock, "GET", "/status")[1]).get("phase") == "live", 60, "the stream")
        wait(lambda: len(json.loads(control(sock, "GET", "/panes")[1])) == 1, 30, "the first pane")
        time.sleep(5)  # the pane's first drawing and its relay's first snapshot
        one_pane = threads_of(orvane.pid)
        for _ in range(3):
            n = len(json.loads(control(sock, "GET", "/panes")[1]))
            control(sock, "POST", "/fkey?key=f2")
            wait(lambda: len(json.loads(control(sock, "GET", "/panes")[1])) > n, 30, "a new pane")
        tmux_server = int(subprocess.check_output(["tmux", "display-message", "-p", "#{pid}"], env=env).decode())
        time.sleep(5)  # the panes' first drawing and the relays' first snapshots
        roots = [orvane.pid, tmux_server]
        print(f"{label}: 4 agent panes, {seconds:g} s of idle screen per round")
        four_panes = threads_of(orvane.pid)
        print(f"  orchestrator threads (/proc/PID/task, Threads:): 1 pane {one_pane[0]}, {one_pane[1]}; "
              f"4 panes {four_panes[0]}, {four_panes[1]}; per pane {(four_panes[0] - one_pane[0]) / 3:.1f}")
        for r in range(rounds):
            before = processes(roots)
            time.sleep(seconds)
            after = processes(roots)
            cpu = {k: 0 for k in KINDS}
            rss = {k: 0 for k in KINDS}
            pss = {k: 0 for k in KINDS}
            count = {k: 0 for k in KINDS}
            threads = {k: 0 for k in KINDS}
            for pid, st in after.items():
                k = kind(pid, st, orvane.pid, tmux_server)
                count[k] += 1
                threads[k] += st[6]
                rss[k] += st[3]
                pss[k] += pss_kb(pid)
                if pid in before:
                    cpu[k] += st[1] - before[pid][1]
                    # Children reaped meanwhile: processes started and gone within the round.
                    cpu["children started"] += st[2] - before[pid][2]
                else:
                    cpu[k] += st[1]
            pct = lambda ticks: 100.0 * ticks / tick / seconds
            print(f"round {r + 1}:")
            print(f"  {'':18s} {'':8s}  {'threads':>7s}  {'processor':>16s}  {'RSS':>8s}  {'PSS':>8s}")
            for k in KINDS:
                print(f"  {k:18s} {count[k]:3d} proc  {threads[k]:7d}  {pct(cpu[k]):6.2f} % of a core  {rss[k] / 1024:5.1f} MB  "
                      f"{pss[k] / 1024:5.1f} MB")
            total_cpu = sum(cpu.values())
            beyond = lambda m: sum(m.values()) - m["tmux server"] - m["tmux clients"] - m["shells and agents"]
            goal_cpu = total_cpu - cpu["shells and agents"]
            print(f"  {'total':18s} {sum(count.values()):3d} proc  {sum(threads.values()):7d}  {pct(total_cpu):6.2f} % of a core  "
                  f"{sum(rss.values()) / 1024:5.1f} MB  {sum(pss.values()) / 1024:5.1f} MB")
            print(f"  without the shells: {pct(goal_cpu):.2f} % of a core (goal < 1); memory beyond tmux and the "
                  f"shells: RSS {beyond(rss) / 1024:.1f} MB, PSS {beyond(pss) / 1024:.1f} MB (goal < 60)")
        control(sock, "POST", "/stop-broadcast", "{}")
        try:
            orvane.wait(60)
        except subprocess.TimeoutExpired:
            pass
        return pct(total_cpu), beyond(pss) / 1024, one_pane[0], four_panes[0]
    finally:
        for i, p in enumerate(started):
            if p.poll() is None:
                try:
                    # orvane leads a session of its own: its group goes with it.
                    os.killpg(p.pid, signal.SIGKILL) if i == 1 else p.kill()
                except OSError:
                    pass
                p.wait()
        subprocess.run(["tmux", "kill-server"], env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(tmp, ignore_errors=True)


path = os.environ.get("PATH", "")
real = shutil.which("ttyd")
if real:
    without = os.pathsep.join(d for d in path.split(os.pathsep) if d and not os.path.exists(os.path.join(d, "ttyd")))
    ours = run_set(orvane_bin, without, "bundled terminal server")[0]
    theirs = run_set(orvane_bin, path, "real ttyd (" + real + ")")[0]
    print(f"processor time, bundled / real ttyd: {ours / theirs if theirs else float('inf'):.2f}")
    path = without
else:
    print("no real ttyd is packaged here (none on PATH): the comparison with ttyd is skipped; "
          "put ttyd on PATH to run it")
if baselines or not real:
    ours = run_set(orvane_bin, path, "this build (" + orvane_bin + ")")
    ratio = lambda a, b: f"{a / b:.2f}" if b else "inf"
    for b in baselines:
        theirs = run_set(b, path, "baseline (" + b + ")")
        print(f"this build / baseline {b}: processor {ratio(ours[0], theirs[0])} (last rounds), "
              f"PSS beyond tmux and the shells {ratio(ours[1], theirs[1])}, orchestrator threads with 4 panes "
              f"{ours[3]} / {theirs[3]}, per added pane {(ours[3] - ours[2]) / 3:.1f} / {(theirs[3] - theirs[2]) / 3:.1f}")
