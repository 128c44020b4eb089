#!/usr/bin/env python3
"""A board report's way to a subscriber, against mosquitto_pub fed the same paced lines.

Runs the program (the command after "--", in --dir) on a pty and `mosquitto_pub -l -q 1` on a pty
of its own, sends each --reports data reports at the line's byte rate, one every --interval
seconds, the two taking turns (so that the load of a shared host weighs on both alike), and times
each report from its last byte to its arrival at a subscriber. Prints p50/p99 of both, their
ratio, and the CPU per report of both from /proc/PID/stat (the program alone and with its reaped
children, the prompt players)."""
import argparse
import os
import subprocess
import sys
import time
import tty

import benchlib


class Side:
    """One side of the run: its process, the pty it reads the reports from and its topic."""

    def __init__(self, name, topic, fd, proc, newline):
        self.name, self.topic, self.fd, self.proc, self.newline = name, topic, fd, proc, newline
        self.sent = {}

    def send(self, seq, baud):
        self.sent[seq] = benchlib.paced_write(self.fd, (benchlib.REPORT % seq).encode() + self.newline, baud)

    def wait_up(self, sub, baud):
        """A first report shows that the side is up; it is not counted."""
        for _ in range(60):
            if self.proc.poll() is not None:
                sys.exit("%s ended with status %d before its first report arrived" % (self.name, self.proc.returncode))
            self.send(1000000, baud)
            if sub.arrived(self.topic, 1000000, 1.0) is not None:
                return
        sys.exit("no report arrives on " + self.topic)

    def latencies(self, sub, n, deadline):
        lat = []
        for i in range(n):
            # A report the program's full queue dropped goes to its store, not to the subscriber.
            t = sub.arrived(self.topic, i, max(0.0, deadline - time.monotonic()))
            if t is not None:
                lat.append((t - self.sent[i]) * 1000.0)
        if not lat:
            sys.exit("no report arrived on " + self.topic)
        return lat


def run(sub, sides, n, interval, baud):
    """Sends n reports to each side, the sides taking turns half an interval apart, so that a change
    in the host's load falls on both alike. Returns per side the latencies in ms and the CPU seconds
    (own, children) over the whole run."""
    for side in sides:
        side.wait_up(sub, baud)
    time.sleep(interval)
    cpu0 = [benchlib.cpu_seconds(side.proc.pid) for side in sides]
    step = interval / len(sides)
    for i in range(n):
        for side in sides:
            t0 = time.monotonic()
            side.send(i, baud)
            time.sleep(max(0.0, step - (time.monotonic() - t0)))
    deadline = time.monotonic() + 10.0
    lats = [side.latencies(sub, n, deadline) for side in sides]
    cpu1 = [benchlib.cpu_seconds(side.proc.pid) for side in sides]
    return [(lat, c1[0] - c0[0], c1[1] - c0[1]) for lat, c0, c1 in zip(lats, cpu0, cpu1)]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--topic", required=True, help="the program's pub topic")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--reports", type=int, default=200)
    ap.add_argument("--interval", type=float, default=0.25)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("cmd", nargs="+")
    args = ap.parse_args()

    peer_topic = "/peer/pub"
    for port in (args.port, 7000):  # the broker, the device-services simulator
        benchlib.wait_port(port)
    sub = benchlib.Subscriber(args.port, [args.topic, peer_topic])
    time.sleep(0.5)

    # Both read their lines from a pty, so both get the bytes the same way.
    master, slave = os.openpty()
    tty.setraw(slave)
    peer_master, peer_slave = os.openpty()
    tty.setraw(peer_slave)
    env = dict(os.environ, ZELVO_MCU_DEVICE=os.ttyname(slave))
    procs = []
    try:
        procs.append(subprocess.Popen(args.cmd, cwd=args.dir, env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        procs.append(subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(args.port), "-l", "-q", "1",
                                       "-t", peer_topic], stdin=peer_slave))
        sides = [Side("program", args.topic, master, procs[0], b""),
                 Side("mosquitto_pub -l -q 1", peer_topic, peer_master, procs[1], b"\n")]
        ours, theirs = run(sub, sides, args.reports, args.interval, args.baud)
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        sub.close()

    n = args.reports
    print("%d reports to each side, one every %.2fs, the sides taking turns, paced at %d baud; "
          "last byte -> arrival at a subscriber:" %
          (n, args.interval, args.baud))
    for name, (lat, own, kids) in (("program", ours), ("mosquitto_pub -l -q 1", theirs)):
        print("  %-22s p50 %6.2f ms  p99 %6.2f ms   CPU per report %.3f ms (with children %.3f ms)%s" %
              (name + ":", benchlib.percentile(lat, 50), benchlib.percentile(lat, 99),
               own * 1000 / n, (own + kids) * 1000 / n, "" if len(lat) == n else "  (%d did not arrive)" % (n - len(lat))))
    print("  p99 ratio program/peer: %.2f" % (benchlib.percentile(ours[0], 99) / benchlib.percentile(theirs[0], 99)))
    print("  CPU ratio program/peer: %.2f alone, %.2f with children" %
          (ours[1] / theirs[1] if theirs[1] else float("inf"),
           (ours[1] + ours[2]) / theirs[1] if theirs[1] else float("inf")))


if __name__ == "__main__":
    main()
