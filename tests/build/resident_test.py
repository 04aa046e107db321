#!/usr/bin/env python3
"""The programs that live as long as a broadcast (one per pane or screen) load
only the shared libraries they call: no shared C++ runtime (its pages are
resident in every process that maps it), and the screens nothing beyond libc.
The dynamic loader lists what a program would load (LD_TRACE_LOADED_OBJECTS)
without running it. orvane itself loads the C++ runtime, which proves the
check can fail."""
import argparse
import os
import subprocess
import sys

CPP_RUNTIME = ("libstdc++", "libgcc_s")
LOADER = ("linux-vdso", "ld-linux")


def loaded(program):
    env = dict(os.environ, LD_TRACE_LOADED_OBJECTS="1")
    out = subprocess.run([program], env=env, capture_output=True, text=True, timeout=30, check=True).stdout
    return [os.path.basename(line.split()[0]) for line in out.splitlines() if line.strip()]


def faults(program, only_libc):
    libs = loaded(program)
    found = [f"{program}: loads {lib}" for lib in libs if lib.startswith(CPP_RUNTIME)]
    if only_libc:
        found += [f"{program}: loads {lib} (a screen needs only libc)" for lib in libs
                  if not lib.startswith(LOADER + ("libc.so",)) and not lib.startswith(CPP_RUNTIME)]
    return found


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--screens", required=True)
    p.add_argument("--terminal-server", required=True)
    p.add_argument("--orvane", required=True)
    a = p.parse_args()
    found = faults(a.screens, True) + faults(a.terminal_server, False)
    for f in found:
        print(f)
    if not faults(a.orvane, True):
        print(f"the check found nothing in {a.orvane}, which loads the C++ runtime and more: it cannot fail")
        return 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
