#!/usr/bin/env python3
"""SIGKILLs a program in the middle of a backfill replay, as soon as its log shows the replay's
Nth "data-history" publish.

Reads the program's log from its current end (start it before the replay can begin), counts the
replay's success lines and kills --pid on the --after'th. Prints one line: "killed after N" (N:
the success lines seen when the signal went), "replay ended after N" when the run's end line came
first (nothing killed), or "no replay" when --timeout seconds passed without one."""
import argparse
import os
import signal
import sys
import time

SENT = "向MQTT服务器补报数据: "  # one per publish of a replay; a success ends in "成功"
END = "--数据补录结束--"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--log", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--after", type=int, required=True, help="kill at this many published reports")
    ap.add_argument("--timeout", type=float, default=60.0)
    args = ap.parse_args()

    deadline = time.monotonic() + args.timeout
    with open(args.log, "rb") as log:
        log.seek(0, os.SEEK_END)
        sent, started, partial = 0, False, b""
        while time.monotonic() < deadline:
            chunk = log.read()
            if not chunk:
                time.sleep(0.001)  # the replay's publishes are milliseconds apart
                continue
            *lines, partial = (partial + chunk).split(b"\n")
            for raw in lines:
                line = raw.decode(errors="replace")
                if SENT in line and line.rstrip().endswith("成功"):
                    sent += 1
                    started = True
                    if sent >= args.after:
                        os.kill(args.pid, signal.SIGKILL)
                        print("killed after %d" % sent, flush=True)
                        return 0
                elif END in line and started:
                    print("replay ended after %d" % sent, flush=True)
                    return 0
    print("no replay", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
