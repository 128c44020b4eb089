#!/usr/bin/env python3
"""Replay of stored reports and the program's memory, against mosquitto_pub and the broker.

1. Starts the program (the command after "--", in --dir) with nothing stored, waits --settle
   seconds after its broker connection and reads its memory (steady).
2. Stops it, stores --count reports in its backfill store, starts it again and times the replay
   from its start line ("++数据补录开始++") to its end line ("--数据补录结束--"), reading the
   memory every few milliseconds meanwhile (peak).
3. Publishes the same "data-history" messages, one a line, with `mosquitto_pub -l -q 1` and times
   it from its start to its exit.
Memory is Private_Clean + Private_Dirty and Shared_* from /proc/PID/smaps_rollup, RSS beside it;
the broker's is read at the same moments."""
import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time
import tty

import benchlib


def start(cmd, cwd):
    master, slave = os.openpty()  # the board's line: nobody speaks on it
    tty.setraw(slave)
    env = dict(os.environ, ZELVO_MCU_DEVICE=os.ttyname(slave))
    p = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.pty = (master, slave)
    return p


def stop(p):
    p.send_signal(signal.SIGTERM)
    p.stdout.read()
    p.wait()
    for fd in p.pty:
        os.close(fd)


def wait_line(p, text, timeout=30.0):
    """Reads the program's console until a line holds text; the time it was read."""
    end = time.monotonic() + timeout
    for raw in p.stdout:
        if text.encode() in raw:
            return time.monotonic(), raw.decode(errors="replace")
        if time.monotonic() > end:
            break
    sys.exit("no line with %r" % text)


class PeakSampler:
    def __init__(self, pid):
        self.pid, self.peak, self.done = pid, (0, 0, 0), False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done:
            try:
                m = benchlib.memory_kb(self.pid)
            except OSError:
                return
            if m[0] > self.peak[0]:
                self.peak = m
            time.sleep(0.003)

    def stop(self):
        self.done = True
        self.thread.join()
        return self.peak


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--broker-pid", type=int, required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--settle", type=float, default=5.0)
    ap.add_argument("cmd", nargs="+")
    args = ap.parse_args()
    for port in (args.port, 7000):
        benchlib.wait_port(port)

    p = start(args.cmd, args.dir)
    try:
        wait_line(p, "连接成功")
        time.sleep(args.settle)
        steady, broker_steady = benchlib.memory_kb(p.pid), benchlib.memory_kb(args.broker_pid)
    finally:
        stop(p)

    exts = [json.loads(benchlib.REPORT % i)["ext"] for i in range(args.count)]
    store = os.path.join(args.dir, "zelvo_history", "data")
    os.makedirs(store, exist_ok=True)
    with open(os.path.join(store, "backfill.json"), "w") as f:
        json.dump(exts, f, separators=(",", ":"))

    p = start(args.cmd, args.dir)
    try:
        sampler = PeakSampler(p.pid)
        t0, _ = wait_line(p, "++数据补录开始++")
        t1, end_line = wait_line(p, "--数据补录结束--", 120.0)
        peak = sampler.stop()
        broker_after = benchlib.memory_kb(args.broker_pid)
    finally:
        stop(p)
    if ("上传条数: %d," % args.count) not in end_line:
        sys.exit("the replay did not send everything: " + end_line.strip())

    lines = "".join(json.dumps({"cmd": "data-history", "ext": e}, separators=(",", ":")) + "\n" for e in exts)
    s0 = time.monotonic()
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(args.port), "-l", "-q", "1", "-t", "/peer/pub"],
                   input=lines.encode(), check=True)
    s1 = time.monotonic()

    print("replay of %d stored reports:" % args.count)
    print("  program, start line -> end line:      %7.3f s" % (t1 - t0))
    print("  mosquitto_pub -l -q 1, start -> exit: %7.3f s" % (s1 - s0))
    print("  ratio program/peer: %.2f" % ((t1 - t0) / (s1 - s0)))
    print("memory (private = Private_Clean + Private_Dirty of smaps_rollup):")
    for name, m in (("program steady", steady), ("program at the replay's peak", peak),
                    ("broker steady", broker_steady), ("broker after the replay", broker_after)):
        print("  %-29s private %s  shared %s  RSS %s" % (name + ":", benchlib.mb(m[0]), benchlib.mb(m[1]),
                                                           benchlib.mb(m[2])))


if __name__ == "__main__":
    main()
