#!/usr/bin/env python3
"""Start and stop of the program against a bare cpp-httplib server (bench/bare_http.cpp).

For each of --rounds rounds and each side: exec -> the first answer to a JSON-RPC ping on
127.0.0.1:7200, then, --settle seconds later, SIGTERM -> exit. Prints the medians, their ratios
and the spread."""
import argparse
import http.client
import os
import signal
import statistics
import subprocess
import sys
import time
import tty

import benchlib

PING = b'{"jsonrpc":"2.0","method":"ping","id":1}'


def answers_ping():
    conn = http.client.HTTPConnection("127.0.0.1", 7200, timeout=1)
    try:
        conn.request("POST", "/rpc", PING, {"Content-Type": "application/json"})
        return b'"pong"' in conn.getresponse().read()
    except OSError:
        return False
    finally:
        conn.close()


def one_round(cmd, cwd, settle):
    master, slave = os.openpty()  # the board's line, for the program
    tty.setraw(slave)
    env = dict(os.environ, ZELVO_MCU_DEVICE=os.ttyname(slave))
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not answers_ping():
        if p.poll() is not None:
            sys.exit("%s ended with status %d before answering" % (cmd[0], p.returncode))
        if time.monotonic() - t0 > 30:
            p.kill()
            p.wait()
            sys.exit("%s does not answer" % cmd[0])
        time.sleep(0.001)
    ready = time.monotonic() - t0
    time.sleep(settle)
    t1 = time.monotonic()
    p.send_signal(signal.SIGTERM)
    p.wait()
    stopped = time.monotonic() - t1
    os.close(master)
    os.close(slave)
    return ready * 1000, stopped * 1000


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--broker-port", type=int, required=True)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--settle", type=float, default=2.0)
    ap.add_argument("cmd", nargs="+")
    args = ap.parse_args()
    for port in (args.broker_port, 7000):
        benchlib.wait_port(port)

    ours, bare = [], []
    for _ in range(args.rounds):
        ours.append(one_round(args.cmd, args.dir, args.settle))
        bare.append(one_round([args.bare], args.dir, args.settle))
    print("start and stop, %d rounds each, medians (min-max):" % args.rounds)
    for what, i in (("exec -> answers ping", 0), ("SIGTERM -> exit", 1)):
        o = [r[i] for r in ours]
        b = [r[i] for r in bare]
        print("  %-21s program %7.1f ms (%.1f-%.1f)  bare httplib %6.1f ms (%.1f-%.1f)  ratio %.2f" %
              (what + ":", statistics.median(o), min(o), max(o), statistics.median(b), min(b), max(b),
               statistics.median(o) / statistics.median(b)))


if __name__ == "__main__":
    main()
