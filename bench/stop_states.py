#!/usr/bin/env python3
"""SIGTERM -> exit of the program in the states a stop can meet, beside a bare cpp-httplib server
(bench/bare_http.cpp) stopped in the same run.

Each state gets a fresh scratch installation in --dir (the program, a board simulator on a pty, the
broker of --broker-port as its backfill server, FTP servers for its upgrade packages), is entered
through the program's own inputs, and is waited for (a log line, a file, a peer's output) before
the SIGTERM. For each of --rounds rounds the bare server is stopped right after, under the same
slow API clients where the state has them. Prints the medians (min-max) per state."""
import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

import benchlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FTP_DIR = os.path.join(ROOT, "tests/rtu_linux_modules/utils/ftpclient")
IMEI = "868120000000001"  # the device-services simulator's
SERVERS = """{"mqttServers":[{"enable":true,"name":"bench","protocol":"zelvo-private","dataBackfill":true,
"brokerAddress":"tcp://127.0.0.1:%d","qos":1,"topics":{"pub":"/bench/pub/${id}","sub":"/bench/sub/${id}",
"offline":"/bench/offline/${id}"}}],"imagServers":[],
"upgrServers":[{"enable":true,"hwtype":"mcu","sftype":"vur","getUrl":"ftp://u:pw@%s/up/MCUUpgrade.rbl"},
{"enable":true,"hwtype":"hmi","sftype":"vur","getUrl":"ftp://u:pw@%s/up/HMIUpgrade.zip"}]}"""


def wait_for(pred, what, bound=60):
    end = time.monotonic() + bound
    while not pred():
        if time.monotonic() > end:
            sys.exit("never reached: " + what)
        time.sleep(0.01)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def gone(pid):
    """Gone, or a zombie its new parent has yet to reap."""
    stat = read("/proc/%s/stat" % pid)
    return not stat or stat[stat.rfind(")"):].startswith(") Z ")


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def slow_clients(port, n=50):
    """n connections that each send a request head and never its body."""
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
        socks.append(s)
    return socks


class Round:
    """One scratch installation with its peers; everything it started ends with close()."""

    def __init__(self, base, build, broker_port, state):
        self.dir = os.path.join(base, "%s-%d" % (state, time.monotonic_ns()))
        self.procs, self.socks = [], []
        for d in ("bin", "config", "up", "store"):
            os.makedirs(os.path.join(self.dir, d))
        os.symlink(os.path.join(build, "zelvo-user-app"), os.path.join(self.dir, "zelvo-user-app"))
        with open(os.path.join(self.dir, "bin/aplay"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(self.dir, "bin/aplay"), 0o755)
        self.ftp = self.serve("ftpd.py", [self.dir, "u", "pw"] + (["20000"] if state == "download-midway" else []),
                              "ftpd.log")
        self.silent = self.serve("hostile.py", ["silent"], "silent.log")
        host = "127.0.0.1:%d" % (self.silent if state == "download-greeting" else self.ftp)[1]
        with open(self.path("config/servers.json"), "w") as f:
            f.write(SERVERS % (broker_port, host, host))
        self.broker_port = broker_port

    def path(self, rel):
        return os.path.join(self.dir, rel)

    def serve(self, script, args, log):
        sock = listener()
        p = self.spawn(["/usr/bin/python3", os.path.join(FTP_DIR, script), str(sock.fileno())] + args, log,
                       pass_fds=[sock.fileno()])
        self.socks.append(sock)
        return p, sock.getsockname()[1]

    def spawn(self, argv, log, **kw):
        with open(self.path(log), "wb") as out:
            p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, cwd=self.dir, **kw)
        self.procs.append(p)
        return p

    def start(self):
        self.board = self.spawn([os.path.join(ROOT, "tools/boardsim/zelvo-boardsim"), "--link", self.path("mcu-tty"),
                                 "--data-interval", "0", "--getinfo-interval", "0", "--store", self.path("store")],
                                "board.log")
        wait_for(lambda: os.path.exists(self.path("mcu-tty")), "board link")
        env = dict(os.environ, ZELVO_MCU_DEVICE=self.path("mcu-tty"), PATH=self.path("bin") + ":" + os.environ["PATH"])
        self.program = subprocess.Popen(["./zelvo-user-app"], cwd=self.dir, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_for(lambda: "MQTT服务器 bench 连接成功" in self.log(), "the broker connection")

    def log(self):
        return read(self.path("log/zelvo-user-app.log"))

    def command(self, payload):
        subprocess.run(["mosquitto_pub", "-q", "1", "-h", "127.0.0.1", "-p", str(self.broker_port), "-t",
                        "/bench/sub/" + IMEI, "-m", payload], check=True)

    def package(self, name, size):
        with open(self.path("up/" + name), "wb") as f:
            f.write(b"f" * size)

    def stop_ms(self, proc):
        t0 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return float("inf"), "killed after 60 s"
        return (time.monotonic() - t0) * 1000, "" if status == 0 else "status %d" % status

    def close(self):
        for s in self.socks:
            s.close()
        for p in [getattr(self, "program", None)] + self.procs:
            if p and p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.kill()
                p.wait()


def enter(r, state):
    """Puts the running program into state and returns once it is there."""
    if state == "download-greeting":
        r.command('{"cmd":"update","ext":{}}')
        wait_for(lambda: "accepted" in read(r.path("silent.log")), state)
    elif state == "download-midway":
        r.command('{"cmd":"update","ext":{}}')
        part = r.path("var/MCUUpgrade.rbl")
        wait_for(lambda: os.path.exists(part) and os.path.getsize(part) > 0, state)
        r.ftp[0].send_signal(signal.SIGSTOP)
    elif state == "shell":
        pids = r.path("shell.pids")
        r.command('{"shell":"sleep 600 & echo $$ $! > %s.new; mv %s.new %s; wait"}' % (pids, pids, pids))
        wait_for(lambda: os.path.exists(pids), state)
    elif state == "mcu-ymodem":
        r.command('{"cmd":"update","ext":{}}')
        wait_for(lambda: "boot loader: receiving" in read(r.path("board.log")), state)
        r.board.send_signal(signal.SIGSTOP)
    elif state == "hmi-upgrade":
        r.command('{"cmd":"hmi_update","ext":{}}')
        wait_for(lambda: "hex_payload" in read(r.path("board.log")) and "hmi start upgrading" in r.log(), state)
        r.board.send_signal(signal.SIGSTOP)
    elif state == "replay-1000":
        wait_for(lambda: "补报数据: " in r.log(), state)
    elif state == "slow-clients-50":
        r.socks += slow_clients(7200)


def prepare(r, state):
    if state == "download-midway":
        r.package("MCUUpgrade.rbl", 4 << 20)
    elif state == "mcu-ymodem":
        r.package("MCUUpgrade.rbl", 200 << 10)
    elif state == "hmi-upgrade":
        r.package("HMIUpgrade.zip", 200 << 10)
    elif state == "replay-1000":
        os.makedirs(r.path("zelvo_history/data"))
        with open(r.path("zelvo_history/data/backfill.json"), "w") as f:
            f.write("[" + ",".join(benchlib.REPORT % i for i in range(1000)) + "]")


def bare_stop_ms(bare, with_slow_clients):
    """The bare server's stop; inf when it still runs 20 s after the SIGTERM (then killed)."""
    p = subprocess.Popen([bare, "7201"])
    socks = []
    try:
        wait_for(lambda: port_open(7201), "bare server")
        if with_slow_clients:
            socks = slow_clients(7201)
        t0 = time.monotonic()
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            return float("inf")
        return (time.monotonic() - t0) * 1000
    finally:
        for s in socks:
            s.close()
        if p.poll() is None:
            p.kill()
            p.wait()


def ms(v, width=0):
    return (">20000" if v == float("inf") else "%.1f" % v).rjust(width)


STATES = ["idle", "download-greeting", "download-midway", "shell", "mcu-ymodem", "hmi-upgrade", "replay-1000",
          "slow-clients-50"]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--broker-port", type=int, required=True)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    for port in (args.broker_port, 7000):
        benchlib.wait_port(port)

    print("SIGTERM -> exit, %d rounds per state, medians (min-max):" % args.rounds)
    for state in STATES:
        ours, bare, notes = [], [], set()
        for _ in range(args.rounds):
            r = Round(args.dir, args.build, args.broker_port, state)
            try:
                prepare(r, state)
                r.start()
                enter(r, state)
                took, note = r.stop_ms(r.program)
                ours.append(took)
                if note:
                    notes.add(note)
                if state == "shell":
                    pids = read(r.path("shell.pids")).split()
                    end = time.monotonic() + 5
                    while time.monotonic() < end and not all(gone(pid) for pid in pids):
                        time.sleep(0.01)
                    left = [pid for pid in pids if not gone(pid)]
                    if left:
                        notes.add("shell processes left: " + " ".join(left))
            finally:
                r.close()
            bare.append(bare_stop_ms(args.bare, state == "slow-clients-50"))
        print("  %-18s program %s ms (%s-%s)  bare httplib %s ms (%s-%s)%s" %
              (state + ":", ms(statistics.median(ours), 7), ms(min(ours)), ms(max(ours)), ms(statistics.median(bare), 7),
               ms(min(bare)), ms(max(bare)), ("  " + "; ".join(sorted(notes))) if notes else ""))


if __name__ == "__main__":
    main()
