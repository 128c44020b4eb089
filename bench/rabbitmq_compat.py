#!/usr/bin/env python3
"""The program against RabbitMQ's MQTT plugin, a single node and a 2-node cluster.

RabbitMQ runs as nodes this driver starts itself, each with its data, logs and configuration in
--dir, beside an epmd of its own; the programs run each in a network namespace of its own (the
device services use fixed ports) with their device-services simulator and board simulator, on a
bridge to the nodes' MQTT listeners. A subscriber (mosquitto_sub) watches the programs' topics.

single: connect, QoS 1 data reports, a shell command and a JSON-RPC command with their answers, a
retained command run once and cleared at the broker, and the will after a kill -9.
cluster: a second node joins the first; programs with both listeners in `brokerAddresses` (one
with the defaults, one with the fleet settings, whose jitter may place it on either node, and one
with them but without jitter), while their boards keep reporting, lose the first node (stopped):
those on it must be on the second within one retry, every report arriving as live data or as
data-history, and commands must still reach every program.

Prints a PASS or FAIL line per check (INFO lines for what RabbitMQ itself does) and exits with 1
on any failure. Everything it starts it ends by id, and the namespaces it made it deletes."""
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

RABBIT = "/usr/lib/rabbitmq/bin/"
BRIDGE, HUB = "zrmq0", "10.78.0.1"
USER, PASSWORD = "zelvo", "compat:pw@1"
TOPICS = {"pub": "/compat/pub/${id}", "sub": "/compat/sub/${id}", "offline": "/compat/offline/${id}"}
FLEET = {"reconnect": {"minDelay": 1, "maxDelay": 10, "jitter": True}, "replay": {"startDelayMax": 2, "rate": 20}}
# Without jitter the list keeps its order: this one is on the first node and must move.
ORDERED = {"reconnect": {"minDelay": 1, "maxDelay": 10, "jitter": False}, "replay": {"startDelayMax": 2, "rate": 20}}
RCNT = re.compile(r'"rcnt":(\d+)')
CONNECTED_TO = re.compile(r"已连接到 (\S+)")

failures = []


def check(name, ok, detail=""):
    print("%s %s%s" % ("PASS" if ok else "FAIL", name, " (%s)" % detail if detail else ""), flush=True)
    if not ok:
        failures.append(name)
    return ok


def info(text):
    print("INFO " + text, flush=True)


def say(text):
    print("... " + text, file=sys.stderr, flush=True)


class Node:
    """A RabbitMQ node with the MQTT plugin, its files under base."""

    def __init__(self, base, i):
        self.name = "zcompat%d@localhost" % i
        self.mqtt, self.amqp, self.dist = 1882 + i, 5671 + i, 25671 + i
        self.dir = os.path.join(base, "node%d" % i)
        os.makedirs(self.dir)
        self.conf = os.path.join(self.dir, "rabbitmq.conf")
        with open(self.conf, "w") as f:
            f.write("listeners.tcp.default = %d\nmqtt.listeners.tcp.default = %d\nmqtt.allow_anonymous = false\n"
                    % (self.amqp, self.mqtt))
        self.env = dict(os.environ, HOME=os.path.join(base, "home"),
                        RABBITMQ_CONF_ENV_FILE=os.path.join(base, "rabbitmq-env.conf"),
                        RABBITMQ_ENABLED_PLUGINS_FILE=os.path.join(base, "enabled_plugins"),
                        RABBITMQ_NODENAME=self.name, RABBITMQ_CONFIG_FILE=self.conf,
                        RABBITMQ_MNESIA_BASE=os.path.join(self.dir, "mnesia"),
                        RABBITMQ_LOG_BASE=os.path.join(self.dir, "log"),
                        RABBITMQ_NODE_PORT=str(self.amqp), RABBITMQ_DIST_PORT=str(self.dist))
        self.proc = None
        self.address = "tcp://%s:%d" % (HUB, self.mqtt)

    def start(self):
        t0 = time.monotonic()
        with open(os.path.join(self.dir, "stdout.log"), "ab") as out:
            self.proc = subprocess.Popen([RABBIT + "rabbitmq-server"], env=self.env, stdout=out,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if not wait_for(lambda: self.proc.poll() is not None or port_open(self.mqtt), 300, 0.5) or \
                self.proc.poll() is not None:
            sys.exit("node %s did not start; see %s" % (self.name, self.dir))
        self.ctl("await_startup")
        return time.monotonic() - t0

    def ctl(self, *args):
        r = subprocess.run([RABBIT + "rabbitmqctl", "-q", "-n", self.name] + list(args), env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=300)
        if r.returncode != 0:
            sys.exit("rabbitmqctl %s on %s: %s" % (" ".join(args), self.name, r.stdout.decode(errors="replace")))
        return r.stdout.decode(errors="replace")

    def stop(self):
        """The node stopped and its listener closed; False when it had to be killed."""
        if self.proc is None or self.proc.poll() is not None:
            return True
        # The start script's own SIGTERM handler returns before the node has ended.
        r = subprocess.run([RABBIT + "rabbitmqctl", "-q", "-n", self.name, "stop"], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=300)
        try:
            self.proc.wait(120)
        except subprocess.TimeoutExpired:
            pass
        stop(self.proc, 10)
        return r.returncode == 0 and wait_for(lambda: not port_open(self.mqtt), 30)


def port_open(port):
    import socket
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Subscriber:
    """mosquitto_sub on a node: every message on the filter with its retain flag and QoS."""

    def __init__(self, node, topic="/compat/#"):
        self.proc = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(node.mqtt), "-u", USER, "-P",
                                      PASSWORD, "-q", "1", "-t", topic, "-F", "%t\t%r\t%q\t%p"],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.messages, self.lock = [], threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.decode(errors="replace").rstrip("\n").split("\t", 3)
            if len(parts) == 4:
                with self.lock:
                    self.messages.append((time.monotonic(), parts[0], parts[1] == "1", int(parts[2]), parts[3]))

    def on(self, topic, contains="", since=0.0):
        with self.lock:
            return [m for m in self.messages if m[1] == topic and contains in m[4] and m[0] >= since]

    def close(self):
        stop(self.proc)


def publish(node, topic, payload, retain=False):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(node.mqtt), "-u", USER, "-P", PASSWORD, "-q", "1",
                    "-t", topic] + (["-r"] if retain else []) + ["-m", payload], check=True, timeout=30)


def retained(node, topic):
    """What a fresh subscriber is handed as retained on topic: a list of payloads."""
    r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(node.mqtt), "-u", USER, "-P", PASSWORD, "-q",
                        "1", "-t", topic, "-W", "5", "-F", "%r\t%p"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=60)
    return [l.split("\t", 1)[1] for l in r.stdout.decode(errors="replace").splitlines() if l.startswith("1\t")]


class Trap(benchlib.Trap):
    """One trap on the RabbitMQ bridge, with its topics."""

    def __init__(self, i, prefix, build):
        super().__init__(i, "%s-%d" % (prefix, i), "zr%d" % i, BRIDGE, "10.78.0.%d/24" % (10 + i), "86834%010d" % i,
                         build)
        self.pub, self.sub, self.offline = (t.replace("${id}", self.imei) for t in
                                            (TOPICS["pub"], TOPICS["sub"], TOPICS["offline"]))

    def start(self, base, addresses, extra):
        """The simulators and the program, in base/trap-<i>, with one MQTT server on the addresses."""
        server = {"enable": True, "name": "rabbit", "protocol": "zelvo-private", "dataBackfill": True,
                  "brokerAddress": addresses[0], "qos": 1, "username": USER, "password": PASSWORD, "topics": TOPICS}
        if len(addresses) > 1:
            server["brokerAddresses"] = addresses
        server.update(extra)
        super().start(os.path.join(base, "trap-%d" % self.i),
                      json.dumps({"mqttServers": [server], "imagServers": [], "upgrServers": []}))

    def stop_program(self):
        stop(self.program)

    def kill_program(self):
        self.program.kill()
        self.program.wait()

    def log(self):
        try:
            with open(self.path("log/zelvo-user-app.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def connected(self, mark=0):
        """Whether the program's log shows a connection after position mark."""
        return "连接成功" in self.log()[mark:]


def answers(sub, trap, contains, since=0.0):
    return sub.on(trap.pub, contains, since)


def command_checks(label, node, sub, trap):
    """A shell command and a JSON-RPC call to trap through node, each answered on its pub topic."""
    t = time.monotonic()
    publish(node, trap.sub, json.dumps({"shell": "echo hi"}))
    ok = wait_for(lambda: answers(sub, trap, '"result":"exec', t), 30)
    got = answers(sub, trap, '"result":"exec', t)
    check(label + ": shell command answered", ok and "success" in got[0][4],
          "%.2f s, %s" % (got[0][0] - t, got[0][4]) if got else "no answer in 30 s")
    t = time.monotonic()
    publish(node, trap.sub, json.dumps({"jsonrpc": "2.0", "method": "echo", "params": {"n": 42}, "id": 7}))
    ok = wait_for(lambda: answers(sub, trap, '"jsonrpc"', t), 30)
    got = answers(sub, trap, '"jsonrpc"', t)
    check(label + ": JSON-RPC command answered", ok and json.loads(got[0][4]).get("result") == {"n": 42},
          "%.2f s, %s" % (got[0][0] - t, got[0][4]) if got else "no answer in 30 s")


def delivered(sub, traps, since):
    """The reports the boards sent, and the arrivals since then of each, live or as data-history."""
    want = {(t.pub, n) for t in traps for n in t.sent()}
    got = {}
    for t in traps:
        for m in sub.on(t.pub, '"cmd":"data', since):
            r = RCNT.search(m[4])
            if r:
                key = (t.pub, int(r.group(1)))
                got.setdefault(key, []).append(m)
    return want, got


def missing(sub, traps, since):
    want, got = delivered(sub, traps, since)
    return want - set(got)


def single(args, base, node, traps):
    say("single node: starting %d programs" % len(traps))
    sub = Subscriber(node)
    try:
        t0 = time.monotonic()
        for t in traps:
            t.start(base, [node.address], {})
        ok = wait_for(lambda: all(t.connected() for t in traps), 60)
        clients = node.ctl("list_mqtt_connections", "client_id", "user")
        listed = all(t.imei in clients for t in traps)
        check("single: connect", ok and listed, "%d programs in %.1f s, %s at the broker" %
              (len(traps), time.monotonic() - t0, "all listed" if listed else "not all listed"))
        time.sleep(2)  # the boards' lines are open

        t = time.monotonic()
        for _ in range(args.reports):
            for trap in traps:
                trap.report()
            time.sleep(0.2)
        ok = wait_for(lambda: not missing(sub, traps, t), 30)
        want, got = delivered(sub, traps, t)
        qos1 = all(m[3] == 1 for ms in got.values() for m in ms)
        check("single: QoS 1 data reports arrive", ok and qos1 and len(want) == args.reports * len(traps),
              "%d sent, %d arrived, %s" % (len(want), len(got), "all at QoS 1" if qos1 else "NOT all at QoS 1"))

        command_checks("single", node, sub, traps[0])

        # A retained command while the program is away: run once when it connects, then cleared.
        b = traps[1]
        b.stop_program()
        t = time.monotonic()
        publish(node, b.sub, json.dumps({"shell": "echo retained"}), retain=True)
        before = retained(node, b.sub)
        info("a fresh subscriber on the command topic is handed the retained command: %s" % before)
        mark = len(b.log())
        b.start_program()
        ok = wait_for(lambda: answers(sub, b, "echo retained", t), 60)
        time.sleep(3)  # a second run would answer again
        runs = len(answers(sub, b, "echo retained", t))
        after = retained(node, b.sub)
        log = b.log()[mark:]
        check("single: retained command runs once", ok and runs == 1 and "下发的Retained消息" in log,
              "%d answer(s), seen as retained by the program: %s" % (runs, "下发的Retained消息" in log))
        check("single: retained command cleared", before and not after,
              "retained before the run: %d, after: %d" % (len(before), len(after)))
        cleared = sub.on(b.sub, "", t)
        info("the clearing (empty retained publish) reached the running subscriber as %s" %
             (["%s retain=%d payload=%r" % (m[1], m[2], m[4]) for m in cleared if not m[4]] or "nothing"))

        a = traps[0]
        t = time.monotonic()
        a.kill_program()
        ok = wait_for(lambda: sub.on(a.offline, "", t), 30)
        will = sub.on(a.offline, "", t)
        expected = {"cmd": "offline", "ext": {"imei": a.imei}}
        check("single: will after kill -9", ok and json.loads(will[0][4]) == expected,
              "%.2f s, %s" % (will[0][0] - t, will[0][4]) if will else "nothing on %s in 30 s" % a.offline)
        check("single: no will for the programs still running", not any(sub.on(t.offline, "", 0) for t in traps[1:]))
    finally:
        for t in traps:
            t.stop()
        sub.close()


def attempts_until_connected(log):
    """After a lost connection in log: (connection attempts until connected, the address) or None."""
    lost = log.find("连接丢失")
    if lost < 0:
        return None
    rest = log[lost:]
    m = CONNECTED_TO.search(rest)
    if not m:
        return None
    return rest[:m.start()].count("尝试连接MQTT服务器"), m.group(1)


def cluster(args, base, nodes, traps):
    first, second = nodes
    say("cluster: %s joins %s" % (second.name, first.name))
    took = second.start()
    second.ctl("stop_app")
    second.ctl("reset")
    second.ctl("join_cluster", first.name)
    second.ctl("start_app")
    status = first.ctl("cluster_status", "--formatter", "json")
    running = json.loads(status[status.find("{"):]).get("running_nodes", [])
    check("cluster: 2 nodes running", sorted(running) == sorted(n.name for n in nodes),
          "second node up in %.1f s, running: %s" % (took, ", ".join(running)))

    publish(first, "/compat/probe", "retained-on-first", retain=True)
    info("a retained message published through the first node, handed to a fresh subscriber: on the first %s, "
         "on the first through a wildcard filter %s, on the second %s" %
         tuple(retained(n, t) or "nothing" for n, t in ((first, "/compat/probe"), (first, "/compat/+"),
                                                         (second, "/compat/probe"))))
    publish(first, "/compat/probe", "", retain=True)

    addresses = [first.address, second.address]
    # The subscriber stays on the node that stays up.
    sub = Subscriber(second)
    ticker = None
    try:
        extras = [{}, FLEET, ORDERED]
        names = ["defaults", "fleet settings", "fleet settings without jitter"]
        say("cluster: starting %d programs with brokerAddresses %s" % (len(traps), addresses))
        for t, extra in zip(traps, extras):
            t.start(base, addresses, extra)
        ok = wait_for(lambda: all(CONNECTED_TO.search(t.log()) for t in traps), 60)
        on = [CONNECTED_TO.search(t.log()).group(1) if CONNECTED_TO.search(t.log()) else None for t in traps]
        check("cluster: connect", ok, ", ".join("program %d (%s) on %s" % (t.i, n, a)
                                               for t, n, a in zip(traps, names, on)))
        time.sleep(2)
        t0 = time.monotonic()
        ticker = Ticker(traps, args.interval)
        time.sleep(5)

        marks = [len(t.log()) for t in traps]
        movers = [(t, m) for t, m, a in zip(traps, marks, on) if a == first.address]
        lost, back, stopping = {}, {}, []
        stopped = time.monotonic()
        # Stopped in the background: the programs move while the node shuts down.
        stopper = threading.Thread(target=lambda: stopping.append((first.stop(), time.monotonic() - stopped)))
        stopper.start()

        def moved():
            for t, m in movers:
                log = t.log()[m:]
                if t.i not in lost and "连接丢失" in log:
                    lost[t.i] = time.monotonic() - stopped
                if t.i not in back and attempts_until_connected(log):
                    back[t.i] = time.monotonic() - stopped
            return len(back) == len(movers)
        wait_for(moved, 90, 0.1)
        stopper.join()
        check("cluster: first node stopped", stopping[0][0], "%.1f s" % stopping[0][1])
        for t, m in movers:
            r = attempts_until_connected(t.log()[m:])
            check("cluster: program %d fails over to the second node within one retry" % t.i,
                  r is not None and r[0] <= 1 and r[1] == second.address,
                  "%d attempt(s), on %s, lost %.1f s and back %.1f s after the stop began" %
                  (r[0], r[1], lost[t.i], back[t.i]) if r
                  else "not connected again within 90 s")
        for t, m in zip(traps, marks):
            if (t, m) not in movers:
                check("cluster: program %d on the second node keeps its connection" % t.i,
                      "连接丢失" not in t.log()[m:])
        wills = [m for t in traps for m in sub.on(t.offline, "", stopped)]
        info("wills published when the first node stopped: %d" % len(wills))
        time.sleep(5)
        ticker.stop()
        ticker = None

        for t in traps:
            command_checks("cluster: program %d" % t.i, second, sub, t)
        ok = wait_for(lambda: not missing(sub, traps, t0), 120, 0.5)
        time.sleep(2)  # a late duplicate still counts
        want, got = delivered(sub, traps, t0)
        live = sum(1 for ms in got.values() for m in ms if '"cmd":"data"' in m[4])
        history = sum(1 for ms in got.values() for m in ms if '"cmd":"data-history"' in m[4])
        dup = sum(len(ms) - 1 for ms in got.values() if len(ms) > 1)
        check("cluster: no report lost over the failover", ok and want <= set(got),
              "sent %d, live %d, history %d, lost %d, duplicated %d" %
              (len(want), live, history, len(want - set(got)), dup))
    finally:
        if ticker:
            ticker.stop()
        for t in traps:
            t.stop()
        sub.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--prefix", default="zrmq%d" % os.getpid(), help="of the network namespaces' names")
    ap.add_argument("--mode", choices=("single", "cluster", "all"), default="all")
    ap.add_argument("--reports", type=int, default=5, help="data reports from each board in the single-node check")
    ap.add_argument("--interval", type=float, default=0.5, help="seconds between reports in the cluster check")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))

    os.makedirs(os.path.join(args.dir, "home"))
    cookie = os.path.join(args.dir, "home", ".erlang.cookie")
    with open(cookie, "w") as f:
        f.write("ZCOMPAT%d" % os.getpid())
    os.chmod(cookie, 0o400)
    open(os.path.join(args.dir, "rabbitmq-env.conf"), "w").close()
    with open(os.path.join(args.dir, "enabled_plugins"), "w") as f:
        f.write("[rabbitmq_mqtt].\n")

    traps = [Trap(i, args.prefix, args.build) for i in range(3)]
    nodes = [Node(args.dir, i) for i in (1, 2)]
    made, epmd = [], None
    try:
        benchlib.make_bridge(BRIDGE, HUB + "/24")
        for t in traps:
            made.append(t)
            t.make_net()
        # The nodes find each other through this epmd, which then ends with them.
        epmd = subprocess.Popen(["epmd"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        benchlib.wait_port(4369)
        version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "rabbitmq-server"],
                                 stdout=subprocess.PIPE).stdout.decode()
        say("starting %s (rabbitmq-server %s)" % (nodes[0].name, version))
        took = nodes[0].start()
        nodes[0].ctl("add_user", USER, PASSWORD)
        nodes[0].ctl("set_permissions", "-p", "/", USER, ".*", ".*", ".*")
        info("rabbitmq-server %s, first node up in %.1f s, MQTT on %s" % (version, took, nodes[0].address))
        if args.mode in ("single", "all"):
            single(args, os.path.join(args.dir, "single"), nodes[0], traps)
        if args.mode in ("cluster", "all"):
            cluster(args, os.path.join(args.dir, "cluster"), nodes, traps)
    finally:
        for n in reversed(nodes):
            n.stop()
        stop(epmd)
        for t in made:
            t.delete_net()
        ip("link", "del", BRIDGE, check=False)
    print("%s: %d check(s) failed: %s" % ("FAIL", len(failures), ", ".join(failures)) if failures
          else "PASS: every check")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
