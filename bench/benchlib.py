"""Shared pieces of the Python benchmark drivers: a board report, paced writes, a subscriber
that timestamps arrivals, a process's CPU and memory from /proc, waiting, ending a process,
`ip`, and a ticker of board reports."""
import os
import re
import signal
import subprocess
import sys
import threading
import time

# A board data report of every field; %d is its sequence number (rcnt), which identifies it.
REPORT = ('{"cmd":"data","ext":{"dver":"1.2.3","proj":"vur","blver":"1.0","bltime":"20260101","dtype":"3",'
          '"vtype":"1","tt":"0","ts":"1","tps":"0","lps":"0","rps":"0","batStatus":"0","lamp":"1","upds":"0",'
          '"dnds":"0","hrt":"30","hs":"0","collt":"5","htim":"10","hst":"0","tph":"40","tpl":"5","shake":"1",'
          '"shake_sec":"3","gps":"1","ds":"0","ah":"60","at":"21.5","imei":"860000000000000",'
          '"iccid":"89860000000000000000","stamp":"20260101120000","lng":"120.1","lat":"30.2","rcnt":%d,'
          '"current":"0.5","current_heat":"0","vbat":"12.6","fuse_voltage":"12.5","dat_f":"0","st":"18:00",'
          '"et":"06:00","csq":"25","ws":"1"}}')
SEQ = re.compile(rb'"rcnt":(\d+)')
CHUNK = 16  # bytes handed over at once: 1.4 ms of line time at 115200 baud


def paced_write(fd, data, baud):
    """Writes data at the line's byte rate (8N1); returns the time its last byte was written."""
    rate = baud / 10.0
    start = time.monotonic()
    for off in range(0, len(data), CHUNK):
        due = start + off / rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        os.write(fd, data[off:off + CHUNK])
    return time.monotonic()


class Subscriber:
    """mosquitto_sub on the given topics; arrival times by (topic, sequence number)."""

    def __init__(self, port, topics):
        args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-v"]
        for t in topics:
            args += ["-t", t]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE)
        self.arrivals = {}
        self.count = {}
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            now = time.monotonic()
            topic = line.split(b" ", 1)[0].decode()
            m = SEQ.search(line)
            with self.cv:
                if m:
                    self.arrivals[(topic, int(m.group(1)))] = now
                self.count[topic] = self.count.get(topic, 0) + 1
                self.cv.notify_all()

    def wait(self, pred, timeout):
        with self.cv:
            return self.cv.wait_for(pred, timeout)

    def arrived(self, topic, seq, timeout):
        """The arrival time of a report, or None after timeout seconds."""
        key = (topic, seq)
        self.wait(lambda: key in self.arrivals, timeout)
        return self.arrivals.get(key)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def cpu_seconds(pid):
    """(the process's own user+system seconds, those of its reaped children)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    hz = os.sysconf("SC_CLK_TCK")
    # fields[0] is the state (field 3): utime, stime, cutime, cstime are fields 14..17.
    return (int(fields[11]) + int(fields[12])) / hz, (int(fields[13]) + int(fields[14])) / hz


def memory_kb(pid):
    """Private (clean + dirty), shared (clean + dirty) and resident kB from smaps_rollup."""
    vals = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                vals[parts[0][:-1]] = int(parts[1])
    return (vals.get("Private_Clean", 0) + vals.get("Private_Dirty", 0),
            vals.get("Shared_Clean", 0) + vals.get("Shared_Dirty", 0), vals.get("Rss", 0))


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def mb(kb):
    return "%.2f MB" % (kb / 1024.0)


def wait_port(port, timeout=10.0):
    """Waits until something listens on 127.0.0.1:port."""
    import socket
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.02)
    raise SystemExit("nothing listens on port %d" % port)


def ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), check=check, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def wait_for(pred, bound, step=0.1):
    end = time.monotonic() + bound
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(step)
    return True


def stop(p, bound=10):
    if p is None or p.poll() is not None:
        return
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(bound)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


class Ticker:
    """A data report from every device (anything with report()) each interval, spread evenly over it."""

    def __init__(self, devices, interval):
        self.devices, self.interval, self.done = devices, interval, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        step, k, t0 = self.interval / len(self.devices), 0, time.monotonic()
        while not self.done.wait(max(0.0, t0 + k * step - time.monotonic())):
            self.devices[k % len(self.devices)].report()
            k += 1

    def stop(self):
        self.done.set()
        self.thread.join()


def make_bridge(name, cidr):
    """A bridge for the traps' namespaces, at cidr on this side."""
    ip("link", "add", name, "type", "bridge")
    ip("addr", "add", cidr, "dev", name)
    ip("link", "set", name, "up")


def make_netns(ns, veth, bridge, cidr):
    """A network namespace joined to the bridge by a veth pair: eth0 at cidr inside, loopback up."""
    ip("netns", "add", ns)
    ip("link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns)
    ip("link", "set", veth, "master", bridge, "up")
    ip("-n", ns, "addr", "add", cidr, "dev", "eth0")
    ip("-n", ns, "link", "set", "eth0", "up")
    ip("-n", ns, "link", "set", "lo", "up")


def program_tree(top, build):
    """A directory for one program: bin/ (a silent aplay, to go first in PATH), config/, store/ and
    a link to the built program, so that its files land beside the link."""
    for d in ("bin", "config", "store"):
        os.makedirs(os.path.join(top, d))
    os.symlink(os.path.join(build, "zelvo-user-app"), os.path.join(top, "zelvo-user-app"))
    aplay = os.path.join(top, "bin/aplay")
    with open(aplay, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(aplay, 0o755)


BOARDSIM = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools/boardsim/zelvo-boardsim")
# A report the board simulator sent, as its log shows it.
SENT = re.compile(r'-> \{"cmd":"data".*"rcnt":(\d+)')


class Trap:
    """One trap in a network namespace of its own on a bridge: its device-services simulator, its
    board simulator on a pty and the program, in a directory of its own. spawn starts each process
    (subprocess.Popen, or a wrapper that notes the pid)."""

    def __init__(self, i, ns, veth, bridge, cidr, imei, build, spawn=subprocess.Popen):
        self.i, self.ns, self.veth, self.bridge, self.cidr = i, ns, veth, bridge, cidr
        self.addr = cidr.split("/")[0]
        self.imei, self.build, self.spawn = imei, build, spawn
        self.dir = None
        self.devsim = self.board = self.program = None
        self.ctl = -1

    def make_net(self):
        make_netns(self.ns, self.veth, self.bridge, self.cidr)

    def delete_net(self):
        ip("netns", "del", self.ns, check=False)

    def path(self, rel):
        return os.path.join(self.dir, rel)

    def start(self, top, servers):
        """The simulators and the program in top, with servers (text) as its servers.json."""
        self.dir = top
        program_tree(top, self.build)
        with open(self.path("config/servers.json"), "w") as f:
            f.write(servers)
        self.devsim = self.spawn(["ip", "netns", "exec", self.ns, os.path.join(self.build, "tools/zelvo-devsim"),
                                  "--imei", self.imei], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if not any(b"ready" in line for line in iter(self.devsim.stdout.readline, b"")):
            sys.exit("the device-services simulator of %s did not start" % self.ns)
        with open(self.path("board.log"), "wb") as out:
            self.board = self.spawn([BOARDSIM, "--link", self.path("mcu-tty"), "--control", self.path("board.ctl"),
                                     "--data-interval", "0", "--getinfo-interval", "0", "--store", self.path("store")],
                                    stdout=out, stderr=subprocess.STDOUT)
        if not wait_for(lambda: os.path.exists(self.path("mcu-tty")), 10, 0.02):
            sys.exit("the board simulator of %s did not start" % self.ns)
        self.ctl = os.open(self.path("board.ctl"), os.O_WRONLY | os.O_NONBLOCK)
        self.start_program()

    def start_program(self):
        env = dict(os.environ, ZELVO_MCU_DEVICE=self.path("mcu-tty"), PATH=self.path("bin") + ":" + os.environ["PATH"])
        self.program = self.spawn(["ip", "netns", "exec", self.ns, "./zelvo-user-app"], cwd=self.dir, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def report(self):
        os.write(self.ctl, b"data\n")

    def sent(self):
        """The rcnt of every report the board sent."""
        with open(self.path("board.log"), "rb") as f:
            return [int(m.group(1)) for m in SENT.finditer(f.read().decode(errors="replace"))]

    def stop(self):
        stop(self.program)
        for p in (self.board, self.devsim):
            stop(p)
        if self.ctl >= 0:
            os.close(self.ctl)
            self.ctl = -1
        self.devsim = self.board = self.program = None
