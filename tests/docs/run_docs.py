#!/usr/bin/python3
"""Runs the examples of the documentation as written and checks the answers it shows.

usage: run_docs.py --build DIR FILE.md...

Every ```sh block of a file runs in order, with bash, from a scratch directory laid out like the
repository's top (scripts/, tools/, docs/ and build/ are links to the real ones; run/ is the demo's).
Inside a block two kinds of comment are checks:
  # => TEXT      a line of the block's own output holds TEXT
  # [TEXT        a line the demo's terminal shows (the program's console, "[cloud] ", "[board] ",
                 "[sound] ", "[reboot] ") holds "[TEXT" within a bound after the block started
"..." in TEXT stands for any text. Other comments are comments.

The files other than tls.md run against the demo of scripts/run.sh, started afresh for each file and
again before a block when it ended (a block may end the program). tls.md is a broker set-up: its
```sh blocks run in a directory of their own, in which "/etc/mosquitto/" stands for a folder of
that directory, and its ```conf block is run as a mosquitto configuration before the blocks after it.

Run it in a network namespace of its own (the demo's ports are fixed).
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

BOUND = 90  # seconds an expected line may take; generous for a loaded host
REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))


class Failure(Exception):
    pass


def matches(pattern, line):
    regex = ".*".join(re.escape(part) for part in pattern.split("..."))
    return re.search(regex, line) is not None


def blocks(path):
    """(fence language, text, expected own-output lines, expected terminal lines) per fenced block."""
    out, lang, lines = [], None, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if lang is None:
                if line.startswith("```"):
                    lang, lines = line[3:].strip(), []
                continue
            if line.startswith("```"):
                own = [l.strip()[5:] for l in lines if l.strip().startswith("# => ")]
                term = [l.strip()[2:] for l in lines if l.strip().startswith("# [")]
                out.append((lang, "\n".join(lines) + "\n", own, term))
                lang = None
                continue
            lines.append(line)
    return out


def wait_until(cond, bound, what):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.1)
    raise Failure(f"{what} after {bound} s")


class Demo:
    """scripts/run.sh in the scratch directory, its terminal in a file."""

    def __init__(self, top, build):
        self.top, self.build = top, build
        self.log = os.path.join(top, "demo.out")
        self.proc = None
        self.started = 0  # where the terminal of the current run begins

    def text(self, start=0):
        with open(self.log, "rb") as f:
            f.seek(start)
            return f.read().decode("utf-8", "replace")

    def size(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def running(self):
        """False once the program logged its end: the script then ends by itself."""
        if self.proc is None:
            return False
        if "程序退出" in self.text(self.started):
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                raise Failure("the demo did not end after the program") from None
        return self.proc.poll() is None

    def start(self):
        start = self.started = self.size()
        env = dict(os.environ, ZELVO_RUN_NO_SETUP="1", BUILD_DIR=self.build)
        with open(self.log, "ab") as out:
            self.proc = subprocess.Popen([os.path.join(self.top, "scripts", "run.sh")], cwd=self.top, env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)

        def ready():
            if self.proc.poll() is not None:
                raise Failure(f"the demo ended at start (status {self.proc.returncode}):\n{self.text(start)}")
            t = self.text(start)
            return "Http server started" in t and "连接成功" in t

        wait_until(ready, BOUND, "the demo is not ready")

    def stop(self):
        if not self.running():
            return
        self.proc.send_signal(signal.SIGTERM)  # its trap stops what it started
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def run_block(text, cwd, own, term, terminal=None):
    """Runs one block; terminal() gives what the demo showed since the block started."""
    done = subprocess.run(["bash", "-e", "-c", text], cwd=cwd, capture_output=True,
                          timeout=BOUND * 2)
    stdout = done.stdout.decode("utf-8", "replace")
    report = f"--- block\n{text}--- its output\n{stdout}--- its errors\n{done.stderr.decode('utf-8', 'replace')}"
    if done.returncode != 0:
        raise Failure(f"the block ended with status {done.returncode}\n{report}")
    for want in own:
        if not any(matches(want, l) for l in stdout.splitlines()):
            raise Failure(f"its output lacks {want!r}\n{report}")
    if not term:
        return
    if terminal is None:
        raise Failure(f"lines of the demo's terminal are expected where no demo runs\n{report}")
    missing = list(term)

    def seen():
        lines = terminal().splitlines()
        missing[:] = [w for w in missing if not any(matches(w, l) for l in lines)]
        return not missing

    try:
        wait_until(seen, BOUND, "the demo did not show the expected lines")
    except Failure as e:
        raise Failure(f"{e}: {missing}\n{report}--- the demo's terminal since\n{terminal()}") from None


def run_demo_file(path, demo):
    demo.stop()
    for lang, text, own, term in blocks(path):
        if lang != "sh":
            continue
        if not demo.running():
            demo.start()
        start = demo.size()
        run_block(text, demo.top, own, term, lambda: demo.text(start))
    demo.stop()


def run_tls_file(path, top):
    work = os.path.join(top, "tls")
    etc = os.path.join(work, "etc-mosquitto") + "/"
    os.makedirs(work)
    # The broker drops to its own user when started as root; it must reach the folder.
    os.chmod(top, 0o755)
    os.chmod(work, 0o755)
    broker = None
    try:
        for lang, text, own, term in blocks(path):
            text = text.replace("/etc/mosquitto/", etc)
            if lang == "sh":
                run_block(text, work, own, term)
            elif lang == "conf":
                conf = os.path.join(etc, "conf.d", "zelvo.conf")
                os.makedirs(os.path.dirname(conf), exist_ok=True)
                with open(conf, "w") as f:
                    f.write(text)
                log = open(os.path.join(work, "mosquitto.log"), "wb")
                broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=log, stderr=subprocess.STDOUT)
                port = int(re.search(r"^listener\s+(\d+)", text, re.M).group(1))

                def listens():
                    if broker.poll() is not None:
                        with open(log.name, errors="replace") as f:
                            raise Failure(f"mosquitto ended with the configuration:\n{text}{f.read()}")
                    return subprocess.run(["bash", "-c", f"exec 3<>/dev/tcp/127.0.0.1/{port}"],
                                          stderr=subprocess.DEVNULL).returncode == 0

                wait_until(listens, BOUND, "mosquitto does not listen")
    finally:
        if broker is not None and broker.poll() is None:
            broker.terminate()
            broker.wait(30)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="the build directory (the program and the simulators)")
    ap.add_argument("files", nargs="+", help="Markdown files, relative to the repository's top")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="zelvo-docs-") as top:
        for name in ("scripts", "tools", "docs"):
            os.symlink(os.path.join(REPO, name), os.path.join(top, name))
        os.symlink(os.path.realpath(args.build), os.path.join(top, "build"))
        # What the examples make with mktemp stays in here too.
        os.makedirs(os.path.join(top, "tmp"))
        os.environ["TMPDIR"] = os.path.join(top, "tmp")
        demo = Demo(top, os.path.realpath(args.build))
        try:
            for name in args.files:
                print(f"{name} ...", flush=True)
                path = os.path.join(REPO, name)
                if os.path.basename(name) == "tls.md":
                    run_tls_file(path, top)
                else:
                    run_demo_file(path, demo)
                print(f"{name}: every example as shown", flush=True)
        except Failure as e:
            print(f"{name}: {e}", file=sys.stderr)
            return 1
        finally:
            demo.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
