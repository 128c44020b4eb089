#!/usr/bin/env python3
"""Slow clients of an HTTP server on loopback, and the pings timed beside them.

clients PORT N: N connections that each send the start of a POST a byte at a time, one byte every
--every seconds (spread over that time), and never finish it. With --reconnect a client whose
connection the server closes opens a new one at once. On SIGTERM prints how many connections were
opened and how many the server closed.

ping PORT: --count JSON-RPC pings (fewer if --duration seconds pass first), each on a fresh
connection, --gap seconds apart, each given --timeout seconds. Prints "p50 p99 max failed/sent"
(ms; a ping that failed counts as slower than any, so a figure it falls on is "-")."""
import argparse
import http.client
import selectors
import signal
import socket
import sys
import time

HEAD = b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
PING = b'{"jsonrpc":"2.0","method":"ping","id":1}'


def clients(args):
    sel = selectors.DefaultSelector()
    stats = {"opened": 0, "cut": 0}
    conns = {}  # socket -> [bytes sent, time of the next byte]

    def connect(when):
        try:
            s = socket.create_connection(("127.0.0.1", args.port), timeout=5)
        except OSError:
            return
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        conns[s] = [0, when]
        stats["opened"] += 1

    def drop(s):
        sel.unregister(s)
        s.close()
        del conns[s]
        stats["cut"] += 1

    def report(*_):
        print("%d connections opened, %d closed by the server" % (stats["opened"], stats["cut"]), flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report)
    start = time.monotonic()
    for i in range(args.n):
        connect(start + args.every * i / args.n)
    while True:
        now = time.monotonic()
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                closed = s.recv(4096) == b""
            except BlockingIOError:
                closed = False
            except OSError:
                closed = True
            if closed:
                drop(s)
                if args.reconnect:
                    connect(now + args.every)
        for s, state in list(conns.items()):
            if state[1] > now:
                continue
            byte = HEAD[state[0]:state[0] + 1] or b"{"
            try:
                s.send(byte)
                state[0] += 1
            except BlockingIOError:
                pass
            except OSError:
                drop(s)
                if args.reconnect:
                    connect(now + args.every)
                continue
            state[1] = now + args.every


def ping(args):
    times, failed = [], 0
    end = time.monotonic() + args.duration
    for _ in range(args.count):
        if time.monotonic() > end:
            break
        c = http.client.HTTPConnection("127.0.0.1", args.port, timeout=args.timeout)
        t0 = time.perf_counter()
        try:
            c.request("POST", "/rpc", PING, {"Content-Type": "application/json"})
            if b"pong" not in c.getresponse().read():
                raise OSError("no pong")
            times.append((time.perf_counter() - t0) * 1000)
        except OSError:
            failed += 1
        finally:
            c.close()
        time.sleep(args.gap)
    times.sort()
    n = len(times) + failed

    def at(q):
        i = int(n * q)
        return "%.2f" % times[i] if i < len(times) else "-"

    print(at(0.5), at(0.99), "%.2f" % times[-1] if not failed and times else "-", "%d/%d" % (failed, n))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("clients")
    c.add_argument("port", type=int)
    c.add_argument("n", type=int)
    c.add_argument("--every", type=float, default=2.0)
    c.add_argument("--reconnect", action="store_true")
    p = sub.add_parser("ping")
    p.add_argument("port", type=int)
    p.add_argument("--count", type=int, default=200)
    p.add_argument("--gap", type=float, default=0.1)
    p.add_argument("--timeout", type=float, default=5.0)
    p.add_argument("--duration", type=float, default=40.0)
    args = ap.parse_args()
    clients(args) if args.cmd == "clients" else ping(args)


if __name__ == "__main__":
    main()
