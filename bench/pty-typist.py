# Types as a local user would: runs `tmux attach -t TARGET` on a pseudo-terminal
# of 80x24, discards what it draws, and writes each line read from standard
# input (without its newline) to the terminal as keystrokes.
# Usage: python3 pty-typist.py TARGET
import fcntl
import os
import struct
import subprocess
import sys
import termios
import threading

master, slave = os.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
env = dict(os.environ, TERM="xterm-256color")
env.pop("TMUX", None)
client = subprocess.Popen(["tmux", "attach", "-t", sys.argv[1]], stdin=slave, stdout=slave, stderr=slave,
                          start_new_session=True, env=env)
os.close(slave)


def drain():
    try:
        while os.read(master, 65536):
            pass
    except OSError:
        pass


threading.Thread(target=drain, daemon=True).start()
for line in sys.stdin:
    os.write(master, line.rstrip("\n").encode())
client.terminate()
