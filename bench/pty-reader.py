# The bare pseudo-terminal rate: runs a shell command on a new pseudo-terminal
# and reads its output in 64 KiB pieces, discarding it, until the command's
# side closes. Usage: python3 pty-reader.py 'COMMAND'
import os
import subprocess
import sys

master, slave = os.openpty()
child = subprocess.Popen(["sh", "-c", sys.argv[1]], stdin=slave, stdout=slave, stderr=slave,
                         start_new_session=True)
os.close(slave)
total = 0
while True:
    try:
        chunk = os.read(master, 65536)
    except OSError:  # EIO: the other side is gone
        break
    if not chunk:
        break
    total += len(chunk)
child.wait()
print(total)
