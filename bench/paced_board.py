#!/usr/bin/env python3
"""The board's side of a serial line on a pty, paced at a line rate.

Opens a pty pair, prints the device path the program should open, waits for --idle seconds
(the line quiet), then sends board data reports back to back for --stream seconds at the byte
rate of the baud rate (10 bits per byte: 8N1). Prints one line per phase with its start time."""
import argparse
import os
import sys
import time
import tty

REPORT = ('{"cmd":"data","ext":{"dver":"1.2.3","proj":"vur","blver":"1.0","bltime":"20260101","dtype":"3",'
          '"vtype":"1","tt":"0","ts":"1","tps":"0","lps":"0","rps":"0","batStatus":"0","lamp":"1","upds":"0",'
          '"dnds":"0","hrt":"30","hs":"0","collt":"5","htim":"10","hst":"0","tph":"40","tpl":"5","shake":"1",'
          '"shake_sec":"3","gps":"1","ds":"0","ah":"60","at":"21.5","imei":"860000000000000",'
          '"iccid":"89860000000000000000","stamp":"%s","lng":"120.1","lat":"30.2","rcnt":%d,"current":"0.5",'
          '"current_heat":"0","vbat":"12.6","fuse_voltage":"12.5","dat_f":"0","st":"18:00","et":"06:00",'
          '"csq":"25","ws":"1"}}')


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--idle", type=float, default=20.0)
    ap.add_argument("--stream", type=float, default=20.0)
    args = ap.parse_args()

    master, slave = os.openpty()
    tty.setraw(slave)
    print(os.ttyname(slave), flush=True)
    rate = args.baud / 10.0  # bytes per second
    print("idle %.3f" % time.monotonic(), flush=True)
    time.sleep(args.idle)
    print("stream %.3f" % time.monotonic(), flush=True)
    start = time.monotonic()
    sent = 0
    n = 0
    pending = b""
    while time.monotonic() - start < args.stream:
        if not pending:
            pending = (REPORT % (time.strftime("%Y%m%d%H%M%S"), n)).encode()
            n += 1
        due = int((time.monotonic() - start) * rate) - sent
        if due > 0:
            chunk = pending[:due]
            os.write(master, chunk)
            sent += len(chunk)
            pending = pending[len(chunk):]
        time.sleep(0.005)
    print("done %.3f reports=%d bytes=%d rate=%.0fB/s" % (time.monotonic(), n, sent, sent / args.stream), flush=True)
    os.close(slave)
    os.close(master)


if __name__ == "__main__":
    sys.exit(main())
