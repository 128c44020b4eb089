#!/usr/bin/env python3
"""A fleet of programs on one broker through broker faults, with the defaults and with the fleet
settings, side by side.

Each program runs in a network namespace of its own (the device services use fixed ports) with its
device-services simulator (an IMEI of its own, so a topic and client id of its own) and a board
simulator on a pty; a veth joins each namespace to a bridge in the caller's namespace, where one
mosquitto listens. For each fault and each of the two settings, one run: all programs start and
connect, every board sends a data report every --interval seconds, the fault lasts --outage seconds
while the boards keep reporting, and ends. The faults:
- stop: the broker stopped (SIGTERM) and started again;
- kill: the broker SIGKILLed and started again;
- cut: the broker stays up, but every port of the bridge drops all frames both ways (port state
  disabled), so the programs notice only through their keep-alive and publish deadlines.
At the broker side it measures:
- the CONNECTs after the return (read from the broker's own log as it writes it): the time to the
  first, the spread from the first to the last device back, the most within any one second;
- the replayed "data-history" messages per second (a subscriber on loopback with a persistent
  session, saved before the fault, so it misses nothing the broker took), overall and per device;
- the time from the return until every device has delivered its last replayed message;
- sent (the boards' own logs) against live and history arrivals, by (topic, rcnt): lost and
  duplicated.
Everything it starts it ends by id, and the namespaces it made it deletes."""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import benchlib
from benchlib import Ticker, ip, stop, wait_for

BRIDGE, SUBNET, HUB = "zfleet0", "10.77", "10.77.0.1"
PORT = 1883
COUNTER_ID = "fleet-counter"
PROBE = "/fleet/pub/probe"
SERVERS = """{"mqttServers":[{"enable":true,"name":"fleet","protocol":"zelvo-private","dataBackfill":true,
"brokerAddress":"tcp://%s:%d","qos":1,"username":"","password":"",
"topics":{"pub":"/fleet/pub/${id}","sub":"/fleet/sub/${id}","offline":"/fleet/offline/${id}"}%s}],
"imagServers":[],"upgrServers":[]}"""
CONNECT = re.compile(r"New client connected from ([0-9.]+):\d+ as (\S+)")
ARRIVAL = re.compile(rb'^([0-9.]+) (\d+) (\S+) .*"cmd":"(data|data-history)".*"rcnt":(\d+)')
REPLAY_END = "--数据补录结束--"
CONNECTION_LOST = "连接丢失"


PIDS = None  # a file naming every process started, for the caller to end if this driver is killed


def spawn(argv, **kw):
    p = subprocess.Popen(argv, **kw)
    if PIDS:
        with open(PIDS, "a") as f:
            f.write("%d\n" % p.pid)
    return p


class Broker:
    """mosquitto on the bridge, its connection messages read as it writes them."""

    def __init__(self, base):
        self.dir = os.path.join(base, "broker")
        os.makedirs(self.dir)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            # Persistence keeps the counting subscriber's session over the stop; no queue limit
            # for it while it is away.
            f.write("listener %d 0.0.0.0\nallow_anonymous true\npersistence true\npersistence_location %s/\n"
                    "autosave_interval 0\nmax_queued_messages 0\nconnection_messages true\nlog_dest stderr\n"
                    "log_timestamp false\nuser %s\n" % (PORT, self.dir, os.environ.get("USER", "root")))
        self.proc, self.connects, self.lock = None, [], threading.Lock()

    def start(self):
        t = time.monotonic()
        self.proc = spawn(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=self._read, args=(self.proc.stderr,), daemon=True).start()
        benchlib.wait_port(PORT)
        return t

    def _read(self, out):
        for line in out:
            m = CONNECT.search(line.decode(errors="replace"))
            if m:
                with self.lock:
                    self.connects.append((time.monotonic(), m.group(1), m.group(2)))

    def connected_since(self, t0):
        with self.lock:
            return [c for c in self.connects if c[0] >= t0]

    def save(self):
        """Writes the persistence file now, so that a killed broker comes back with the counter's
        session and queues for it what arrives before it is back."""
        db = os.path.join(self.dir, "mosquitto.db")
        before = os.stat(db).st_mtime_ns if os.path.exists(db) else None
        self.proc.send_signal(signal.SIGUSR1)
        if not wait_for(lambda: os.path.exists(db) and os.stat(db).st_mtime_ns != before, 10):
            sys.exit("the broker did not save its sessions")

    def stop(self):
        stop(self.proc, 30)

    def kill(self):
        self.proc.kill()
        self.proc.wait()


class Counter:
    """mosquitto_sub on every device's pub topic; arrival times of the data reports.

    It writes to a file, never to a pipe: a reader that falls behind on a loaded host would stall it,
    and the broker would hold what it already acknowledged in a queue that a kill loses. The times
    are its own, taken on receipt. The broker's own redelivery to it (a message in flight to it at
    the stop comes again, with the same message id, after the restart) is told apart from a
    program's duplicate (a new message id)."""

    def __init__(self, base):
        path = os.path.join(base, "counter.out")
        with open(path, "wb") as out:
            self.proc = spawn(["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(PORT), "-q", "1", "-c",
                               "-i", COUNTER_ID, "-F", "%U %m %t %p", "-t", "/fleet/pub/#"], stdout=out)
        self.arrivals, self.lock, self.probed, self.done = [], threading.Lock(), threading.Event(), threading.Event()
        # Its wall-clock times on the monotonic clock of everything else.
        self.offset = time.time() - time.monotonic()
        self.thread = threading.Thread(target=self._read, args=(path,), daemon=True)
        self.thread.start()

    def subscribed(self):
        """True once a message published after its subscription has reached it."""
        for _ in range(20):
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(PORT), "-q", "1", "-t", PROBE, "-m", "probe"],
                           check=False, stderr=subprocess.DEVNULL)
            if self.probed.wait(0.5):
                return True
        return False

    def _read(self, path):
        with open(path, "rb") as f:
            part = b""
            while True:
                part += f.readline()
                if not part.endswith(b"\n"):
                    if self.done.wait(0.05):
                        return
                    continue
                line, part = part, b""
                if (" %s " % PROBE).encode() in line:
                    self.probed.set()
                m = ARRIVAL.match(line)
                if m:
                    with self.lock:
                        self.arrivals.append((float(m.group(1)) - self.offset, m.group(3).decode(),
                                              m.group(4).decode(), int(m.group(5)), int(m.group(2))))

    def snapshot(self):
        """The arrivals, each once, and the number of the broker's redeliveries to the counter."""
        with self.lock:
            raw = list(self.arrivals)
        once, seen = [], set()
        for a in raw:
            if (a[1], a[3], a[4]) not in seen:
                seen.add((a[1], a[3], a[4]))
                once.append(a)
        return once, len(raw) - len(once)

    def close(self):
        stop(self.proc)
        time.sleep(0.2)  # the reader reaches the end of what was written
        self.done.set()
        self.thread.join()


class Device(benchlib.Trap):
    """One trap of the fleet, and how far its log has come."""

    def __init__(self, i, prefix, build):
        super().__init__(i, "%s-%d" % (prefix, i), "zf%d" % i, BRIDGE, "%s.%d.%d/16" % (SUBNET, 1 + i // 250, 2 + i % 250),
                         "86812%010d" % i, build, spawn)
        self.topic = "/fleet/pub/" + self.imei

    def start(self, base, extra):
        super().start(os.path.join(base, "dev-%d" % self.i), SERVERS % (HUB, PORT, extra))

    def log_size(self):
        try:
            return os.path.getsize(self.path("log/zelvo-user-app.log"))
        except OSError:
            return 0

    def logged_since(self, offset, text):
        """Whether the program's log has text past offset (all of it, if the log was rotated since).
        Only the new part is read: the driver's own work must not slow the counter's reader."""
        try:
            with open(self.path("log/zelvo-user-app.log"), "rb") as f:
                f.seek(offset if offset <= os.fstat(f.fileno()).st_size else 0)
                return text.encode() in f.read()
        except OSError:
            return False


FAULTS = {"stop": "broker stopped (SIGTERM) and started again", "kill": "broker SIGKILLed and started again",
          "cut": "network silently cut (broker up, every frame dropped both ways)"}


def set_ports(devices, state):
    """Every device's port on the bridge forwarding (3) or disabled (0). A disabled port drops every
    frame both ways without a word while both ends keep their link, as a cut further away would."""
    cmds = "".join("link set dev %s state %d\n" % (d.veth, state) for d in devices)
    subprocess.run(["bridge", "-batch", "-"], input=cmds.encode(), check=True, stdout=subprocess.DEVNULL)


def begin_fault(fault, broker, devices):
    if fault == "stop":
        broker.stop()
    elif fault == "kill":
        broker.kill()
    else:
        set_ports(devices, 0)


def end_fault(fault, broker, devices):
    """Ends the fault; the time of the return."""
    if fault == "cut":
        set_ports(devices, 3)
        return time.monotonic()
    return broker.start()


def most_in_one_second(times):
    times, best, lo = sorted(times), 0, 0
    for hi, t in enumerate(times):
        while t - times[lo] >= 1.0:
            lo += 1
        best = max(best, hi - lo + 1)
    return best


def losses(lost, arrivals, began):
    """Each device's lost reports as runs of rcnt, each with how and when (s from the fault's start)
    the reports on either side arrived: where in the fault they went missing."""
    first = {}
    for a in arrivals:
        first.setdefault((a[1], a[3]), (a[2], a[0] - began))
    runs = []
    for topic, rcnt in sorted(lost):
        if runs and runs[-1][0] == topic and runs[-1][2] == rcnt - 1:
            runs[-1][2] = rcnt
        else:
            runs.append([topic, rcnt, rcnt])
    return [(topic, lo, hi, first.get((topic, lo - 1)), first.get((topic, hi + 1))) for topic, lo, hi in runs]


def run(args, devices, base, extra, fault, say):
    """One run through one fault; its figures as a dict."""
    os.makedirs(base)
    broker = Broker(base)
    counter = ticker = None
    try:
        broker.start()
        counter = Counter(base)
        if not wait_for(lambda: any(c[2] == COUNTER_ID for c in broker.connects), 10):
            sys.exit("the counting subscriber did not connect")
        if not counter.subscribed():
            sys.exit("the counting subscriber receives nothing")
        broker.save()
        for d in devices:
            d.start(base, extra)
        t0 = time.monotonic()
        addrs = {d.addr for d in devices}
        if not wait_for(lambda: addrs <= {c[1] for c in broker.connected_since(0)}, 60 + len(devices)):
            sys.exit("not every program connected: %d of %d" %
                     (len(addrs & {c[1] for c in broker.connects}), len(devices)))
        say("all %d connected, %.1f s after the last start" % (len(devices), time.monotonic() - t0))
        time.sleep(3)  # every program has its board line open
        ticker = Ticker(devices, args.interval)
        time.sleep(args.live)

        began, before = time.monotonic(), [d.log_size() for d in devices]
        begin_fault(fault, broker, devices)
        say("%s for %g s" % (FAULTS[fault], args.outage))
        time.sleep(args.outage)
        marks = [d.log_size() for d in devices]
        back = end_fault(fault, broker, devices)
        say("fault over")
        bound = args.outage + args.catch_up
        # A connection may hold through a short cut: only the devices that lost theirs come back.
        lost = lambda: [d for d, m in zip(devices, before) if d.logged_since(m, CONNECTION_LOST)]
        everyone = wait_for(lambda: {d.addr for d in lost()} <= {c[1] for c in broker.connected_since(back)}, bound,
                            0.5)
        say("%s connected again after %.1f s" % ("all" if everyone else "not all", time.monotonic() - back))
        def replayed():
            gone = lost()
            return all(d.logged_since(m, REPLAY_END) for d, m in zip(devices, marks) if d in gone)
        replays_done = wait_for(replayed, bound, 0.5)
        say("replays %s after %.1f s" % ("done" if replays_done else "not all done", time.monotonic() - back))
        ticker.stop()
        ticker = None
        time.sleep(0.5)  # the boards have logged the last reports they were asked for

        sent = {(d.topic, n) for d in devices for n in d.sent()}
        wait_for(lambda: sent <= {(a[1], a[3]) for a in counter.snapshot()[0]}, 30, 0.5)
        time.sleep(2)  # a late duplicate still counts
        arrivals, redelivered = counter.snapshot()
        connects = [c for c in broker.connected_since(back) if c[1] in addrs]
        held = len(devices) - len(lost())
    finally:
        if ticker:
            ticker.stop()
        if fault == "cut":
            set_ports(devices, 3)
        for d in devices:
            d.stop()
        if counter:
            counter.close()
        broker.stop()

    first = {}
    for t, addr, _ in connects:
        first.setdefault(addr, t - back)
    history = [a for a in arrivals if a[2] == "data-history"]
    hist_after = [a[0] - back for a in history if a[0] >= back]
    per_device = {}
    for a in history:
        if a[0] >= back:
            per_device.setdefault(a[1], []).append(a[0])
    seen, first_copy = {}, {}
    for a in arrivals:
        seen[(a[1], a[3])] = seen.get((a[1], a[3]), 0) + 1
        first_copy[(a[1], a[3])] = min(a[0], first_copy.get((a[1], a[3]), a[0]))
    buckets = {}
    for t in hist_after:
        buckets[int(t)] = buckets.get(int(t), 0) + 1
    def per_second(times):
        counts = {}
        for t in times:
            counts[int(t)] = counts.get(int(t), 0) + 1
        return " ".join("%d:%d" % kv for kv in sorted(counts.items()))

    return {
        "connects_per_second": per_second([c[0] - back for c in connects]),
        "replay_per_second": per_second(hist_after),
        "back": "%d of %d" % (len(first), len(devices) - held),
        "held": held,
        "connects": len(connects),
        "first": min(first.values()) if first else None,
        "spread": (max(first.values()) - min(first.values())) if first else None,
        "peak_connects": most_in_one_second([c[0] for c in connects]),
        "history_after": len(hist_after),
        "replay_peak": max(buckets.values()) if buckets else 0,
        "replay_mean": (len(hist_after) / (max(hist_after) - min(hist_after))) if len(hist_after) > 1 else None,
        "device_peak": max((most_in_one_second(v) for v in per_device.values()), default=0),
        "device_mean": max(((len(v) - 1) / (max(v) - min(v)) for v in per_device.values() if max(v) > min(v)),
                           default=None),
        "caught_up": max(hist_after) if hist_after else None,
        "replays_done": replays_done,
        "sent": len(sent),
        "live": sum(1 for a in arrivals if a[2] == "data"),
        "history": len(history),
        "lost": len(sent - set(seen)),
        "duplicated": sum(n - 1 for n in seen.values() if n > 1),
        # A copy that reached the broker's subscriber while the fault lasted came from a publish sent
        # before it whose acknowledgement never got back (QoS 1 is at least once): sent again.
        "dup_in_fault": sum(n - 1 for key, n in seen.items() if n > 1 and began <= first_copy[key] < back),
        "unknown": len(set(seen) - sent),
        "redelivered": redelivered,
        "devices_replayed": len(per_device),
        "losses": losses(sent - set(seen), arrivals, began),
        # Each duplicate's arrivals, in seconds from the fault's start.
        "duplicates": [(key, [(a[2], a[0] - began) for a in arrivals if (a[1], a[3]) == key])
                       for key, n in sorted(seen.items()) if n > 1],
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--fleet", type=int, default=50)
    ap.add_argument("--prefix", default="zfleet%d" % os.getpid(), help="of the network namespaces' names")
    ap.add_argument("--pids", help="a file to name every process started in")
    ap.add_argument("--faults", default="stop,kill,cut", help="comma-separated, of: " + ", ".join(FAULTS))
    ap.add_argument("--outage", type=float, default=60, help="seconds each fault lasts")
    ap.add_argument("--interval", type=float, default=1.0, help="seconds between one board's reports")
    ap.add_argument("--live", type=float, default=10, help="seconds of live reports before the fault")
    ap.add_argument("--catch-up", type=float, default=180, help="seconds allowed for reconnects and replays")
    ap.add_argument("--reconnect", default='{"minDelay": 10, "maxDelay": 120, "jitter": true}')
    ap.add_argument("--replay", default='{"startDelayMax": 30, "rate": 20}')
    args = ap.parse_args()
    faults = [f for f in args.faults.split(",") if f]
    if not faults or any(f not in FAULTS for f in faults):
        ap.error("--faults takes a list of: " + ", ".join(FAULTS))
    global PIDS
    PIDS = args.pids
    reconnect, replay = json.loads(args.reconnect), json.loads(args.replay)
    fleet = ',"reconnect":%s,"replay":%s' % (json.dumps(reconnect), json.dumps(replay))

    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    devices = [Device(i, args.prefix, args.build) for i in range(args.fleet)]
    made = []
    print("fleet of %d programs, each fault lasting %g s, a report every %g s from each board" %
          (args.fleet, args.outage, args.interval))
    print("fleet settings: \"reconnect\": %s, \"replay\": %s" % (json.dumps(reconnect), json.dumps(replay)),
          flush=True)
    try:
        benchlib.make_bridge(BRIDGE, HUB + "/16")
        for d in devices:
            made.append(d)
            d.make_net()
        for fault in faults:
            results = []
            for label, extra in (("defaults", ""), ("fleet settings", fleet)):
                say = lambda text, tag="%s, %s" % (fault, label): print("[%s] %s" % (tag, text), file=sys.stderr,
                                                                          flush=True)
                base = os.path.join(args.dir, "%s-%s" % (fault, label.replace(" ", "-")))
                results.append(run(args, devices, base, extra, fault, say))
            print_table(args, fault, results, replay)
    finally:
        for d in made:
            d.delete_net()
        ip("link", "del", BRIDGE, check=False)


def print_table(args, fault, results, replay):
    n = args.fleet
    rate = replay.get("rate")

    def num(v, fmt="%.1f"):
        return "-" if v is None else fmt % v

    def share(v):
        return "%d (%.0f%%)" % (v, 100.0 * v / n)

    rows = [
        ("connections that held through the fault", lambda r: str(r["held"]), ""),
        ("devices back after the return, of those lost", lambda r: r["back"], ""),
        ("CONNECTs after the return", lambda r: str(r["connects"]), ""),
        ("return -> first CONNECT (s)", lambda r: num(r["first"]), ""),
        ("CONNECT spread, first -> last device (s)", lambda r: num(r["spread"]), ">= 20"),
        ("most CONNECTs within one second", lambda r: share(r["peak_connects"]), "<= %g (10%%)" % (n / 10.0)),
        ("replayed messages after the return", lambda r: str(r["history_after"]), ""),
        ("replay at the broker, peak msg/s", lambda r: str(r["replay_peak"]),
         "<= %g (fleet x rate)" % (n * rate) if rate is not None else ""),
        ("replay at the broker, mean msg/s", lambda r: num(r["replay_mean"]), ""),
        ("replay of one device, highest mean msg/s", lambda r: num(r["device_mean"]),
         "%s (rate; arrival times jitter)" % rate if rate is not None else ""),
        ("replay of one device, most within one second", lambda r: str(r["device_peak"]), ""),
        ("devices that replayed", lambda r: str(r["devices_replayed"]), ""),
        ("return -> every device caught up (s)", lambda r: num(r["caught_up"]), ""),
        ("every replay ended", lambda r: "yes" if r["replays_done"] else "NO", "yes"),
        ("reports sent by the boards", lambda r: str(r["sent"]), ""),
        ("arrived live (data)", lambda r: str(r["live"]), ""),
        ("arrived as history (data-history)", lambda r: str(r["history"]), ""),
        ("lost", lambda r: str(r["lost"]), "0"),
        ("duplicated", lambda r: str(r["duplicated"]), "0"),
        ("  of them first taken during the fault", lambda r: str(r["dup_in_fault"]), ""),
        ("(the broker's redeliveries to the counter)", lambda r: str(r["redelivered"]), ""),
    ]
    if any(r["unknown"] for r in results):
        rows.append(("arrived but never sent", lambda r: str(r["unknown"]), "0"))
    print()
    print("%s: %s for %g s" % (fault, FAULTS[fault], args.outage))
    print("%-44s %12s %15s  %s" % ("", "defaults", "fleet settings", "goal (fleet)"))
    for name, get, goal in rows:
        print("%-44s %12s %15s  %s" % (name, get(results[0]), get(results[1]), goal))
    print("per second after the return (second:count):")
    for label, r in zip(("defaults", "fleet settings"), results):
        print("  CONNECTs, %s: %s" % (label, r["connects_per_second"]))
        print("  replayed messages, %s: %s" % (label, r["replay_per_second"]))
    def side(a):
        return "%s %+.2f" % a if a else "none"

    for label, r in zip(("defaults", "fleet settings"), results):
        for topic, lo, hi, before, after in r["losses"]:
            print("lost with the %s: %s rcnt %d-%d; rcnt before it arrived %s, after it %s (s from the fault's "
                  "start)" % (label, topic, lo, hi, side(before), side(after)))
        for (topic, rcnt), seen in r["duplicates"]:
            print("duplicated with the %s: %s rcnt %d, arrivals (s from the fault's start): %s" %
                  (label, topic, rcnt, ", ".join("%s %+.2f" % a for a in seen)))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
