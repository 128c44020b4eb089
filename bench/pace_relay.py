#!/usr/bin/env python3
"""A serial line at a given baud rate between a pty and a program on pipes.

Prints the pty's device path, then runs CMD with its stdin and stdout on pipes: bytes written to
the pty reach CMD, and CMD's output reaches the pty, each direction no faster than the line's byte
rate (10 bits per byte: 8N1). CMD talks through pipes because lrzsz flushes its tty when it exits,
which on a pty can drop its last answer. When CMD has ended and its last bytes are through, waits
--linger seconds (for the far end to read them), prints "elapsed SECONDS" (from the first byte
written to the pty to CMD's end) and exits with CMD's status."""
import argparse
import os
import subprocess
import sys
import threading
import time
import tty

CHUNK = 16  # bytes handed over at once: 1.4 ms of line time at 115200 baud


def carry(read, write, rate, first=None):
    """Copies until read gives b"" or a write fails, pacing at rate bytes per second."""
    line_free = time.monotonic()
    while True:
        data = read()
        if not data:
            return
        now = time.monotonic()
        if first is not None and not first:
            first.append(now)
        line_free = max(line_free, now)
        for i in range(0, len(data), CHUNK):
            piece = data[i:i + CHUNK]
            line_free += len(piece) / rate
            delay = line_free - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            try:
                write(piece)
            except OSError:
                return


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--cwd", default=None, help="CMD's working directory")
    ap.add_argument("--linger", type=float, default=1.0)
    ap.add_argument("cmd", nargs=argparse.REMAINDER, help="-- CMD [ARG...]")
    args = ap.parse_args()
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
    if not cmd:
        ap.error("CMD missing")
    rate = args.baud / 10.0

    master, slave = os.openpty()
    tty.setraw(slave)  # stays open: the line never hangs up between senders
    print(os.ttyname(slave), flush=True)
    child = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=args.cwd, bufsize=0)

    def to_child(piece):
        child.stdin.write(piece)

    first = []
    inbound = threading.Thread(target=carry, args=(lambda: os.read(master, 4096), to_child, rate, first),
                               daemon=True)
    inbound.start()
    carry(lambda: child.stdout.read1(4096) if hasattr(child.stdout, "read1") else child.stdout.read(4096),
          lambda piece: os.write(master, piece), rate)
    status = child.wait()
    end = time.monotonic()
    time.sleep(args.linger)
    print("elapsed %.3f" % (end - first[0] if first else 0.0), flush=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
