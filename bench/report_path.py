#!/usr/bin/env python3
"""A board report's way to a subscriber, against mosquitto_pub fed the same paced lines.

Runs the program (the command after "--", in --dir) on a pty, sends it --reports data reports at
the line's byte rate, one every --interval seconds, and times each from its last byte to its
arrival at a subscriber. Then feeds the same lines, paced the same way through a pty of its own,
to `mosquitto_pub -l -q 1` and times them the same way. Prints p50/p99 of both, their ratio, and the CPU per report of both
from /proc/PID/stat (the program alone and with its reaped children, the prompt players)."""
import argparse
import os
import subprocess
import sys
import time
import tty

import benchlib


def run_side(sub, topic, fd, pid, n, interval, baud, newline):
    """Sends n reports through fd; returns latencies in ms and CPU seconds (own, children)."""
    # A first report shows that the side is up; it is not counted.
    for _ in range(60):
        benchlib.paced_write(fd, (benchlib.REPORT % 1000000).encode() + newline, baud)
        if sub.arrived(topic, 1000000, 1.0) is not None:
            break
    else:
        sys.exit("no report arrives on " + topic)
    time.sleep(interval)
    own0, kids0 = benchlib.cpu_seconds(pid)
    sent = {}
    for i in range(n):
        t0 = time.monotonic()
        sent[i] = benchlib.paced_write(fd, (benchlib.REPORT % i).encode() + newline, baud)
        time.sleep(max(0.0, interval - (time.monotonic() - t0)))
    lat = []
    deadline = time.monotonic() + 10.0
    for i in range(n):
        # A report the program's full queue dropped goes to its store, not to the subscriber.
        t = sub.arrived(topic, i, max(0.0, deadline - time.monotonic()))
        if t is not None:
            lat.append((t - sent[i]) * 1000.0)
    if not lat:
        sys.exit("no report arrived on " + topic)
    own1, kids1 = benchlib.cpu_seconds(pid)
    return lat, own1 - own0, kids1 - kids0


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

    master, slave = os.openpty()
    tty.setraw(slave)
    env = dict(os.environ, ZELVO_MCU_DEVICE=os.ttyname(slave))
    prog = subprocess.Popen(args.cmd, cwd=args.dir, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peer = None
    try:
        ours = run_side(sub, args.topic, master, prog.pid, args.reports, args.interval, args.baud, b"")
        # The peer reads its lines from a pty too, so both sides get the bytes the same way.
        peer_master, peer_slave = os.openpty()
        tty.setraw(peer_slave)
        peer = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(args.port), "-l", "-q", "1",
                                 "-t", peer_topic], stdin=peer_slave)
        theirs = run_side(sub, peer_topic, peer_master, peer.pid, args.reports, args.interval, args.baud, b"\n")
    finally:
        for p in (prog, peer):
            if p:
                p.terminate()
                p.wait()
        sub.close()

    n = args.reports
    print("%d reports, one every %.2fs, paced at %d baud; last byte -> arrival at a subscriber:" %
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
