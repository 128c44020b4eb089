#!/usr/bin/env python3
"""Figures of a soak run (bench/soak.sh): which board reports reached the broker, how, how often.

Inputs, all written during the run, one record a line, each starting with a Unix time:
  --board   the board simulator's output: "<time> HH:MM:SS -> {json}" per message sent;
  --sub     the recorder's output: "<time> <topic> <payload>" per message on the broker;
  --events  what the run did: "<time> <kind> [detail]" ("prog-kill plain", "prog-kill replay: killed after N", ...);
  --store   the program's backfill store at the end (reports still waiting there are not lost);
  --log     the program's log files, searched for the evidence on every lost or duplicated report.
A report is known by its "rcnt", which the board counts up from 0."""
import argparse
import collections
import gzip
import json
import sys

PROGRESS_STEP = 20  # reports a replay sends between two saves of its progress


def board_reports(path):
    sent = {}
    for line in open(path, encoding="utf-8", errors="replace"):
        parts = line.split(" ", 3)
        if len(parts) < 4 or parts[2] != "->":
            continue
        try:
            msg = json.loads(parts[3])
        except ValueError:
            continue
        if isinstance(msg, dict) and msg.get("cmd") == "data":
            sent[msg["ext"]["rcnt"]] = float(parts[0])
    return sent


def deliveries(path, topic):
    """rcnt -> [(time, "live" | "history")], in arrival order; and the count of foreign messages."""
    got, other = collections.defaultdict(list), 0
    for line in open(path, encoding="utf-8", errors="replace"):
        parts = line.rstrip("\n").split(" ", 2)
        if len(parts) < 3 or parts[1] != topic:
            continue
        try:
            msg = json.loads(parts[2])
            kind = {"data": "live", "data-history": "history"}[msg["cmd"]]
            got[msg["ext"]["rcnt"]].append((float(parts[0]), kind))
        except (ValueError, KeyError, TypeError):
            other += 1
    return got, other


def events(path):
    out = []
    for line in open(path, encoding="utf-8"):
        parts = line.split(maxsplit=2)
        out.append((float(parts[0]), parts[1], parts[2].strip() if len(parts) > 2 else ""))
    return out


def stored_reports(path):
    try:
        return {e["rcnt"] for e in json.load(open(path, encoding="utf-8"))}
    except FileNotFoundError:
        return set()


def log_lines(paths):
    lines = []
    for p in paths:
        opener = gzip.open if p.endswith(".gz") else open
        with opener(p, "rt", encoding="utf-8", errors="replace") as f:
            lines.extend(f)
    return lines


def evidence(lines, rcnt, limit=6):
    key = '"rcnt":%d,' % rcnt
    hits = [l.rstrip("\n") for l in lines if key in l]
    return [(h if len(h) <= 200 else h[:120] + " ... " + h[-60:]) for h in hits[:limit]], len(hits)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--board", required=True)
    ap.add_argument("--sub", required=True)
    ap.add_argument("--topic", required=True)
    ap.add_argument("--events", required=True)
    ap.add_argument("--store", required=True)
    ap.add_argument("--log", nargs="*", default=[])
    args = ap.parse_args()

    sent = board_reports(args.board)
    got, other = deliveries(args.sub, args.topic)
    evs = events(args.events)
    logs = log_lines(args.log)
    kills = [(t, d) for t, k, d in evs if k == "prog-kill"]
    replay_kills = [t for t, d in kills if d.startswith("replay: killed")]
    starts = [t for t, k, _ in evs if k == "prog-start"]

    live = sum(1 for r in got.values() for _, k in r if k == "live")
    history = sum(1 for r in got.values() for _, k in r if k == "history")
    waiting = stored_reports(args.store)
    lost = sorted(set(sent) - set(got) - waiting)
    unknown = sorted(set(got) - set(sent))
    dups = sorted(r for r, d in got.items() if len(d) > 1)

    def replay_kill_of(d):
        """The kill during a replay that made this duplicate: history before the kill and again after it."""
        for (t1, k1), (t2, k2) in zip(d, d[1:]):
            cut = next((k for k in replay_kills if t1 < k <= t2), None)
            if k1 == k2 == "history" and cut is not None:
                return cut
        return None

    cause = {r: replay_kill_of(got[r]) for r in dups}
    per_kill = collections.Counter(c for c in cause.values() if c is not None)
    in_replay_kill = sum(per_kill.values())

    def near_kill(t):
        """(seconds from the nearest kill to t, negative before it) when t lies between 1 s before a kill
        and 3 s after the restarted program's start; else None."""
        for k, _ in kills:
            restart = min((s for s in starts if s > k), default=None)
            if k - 1 <= t and (restart is None or t <= restart + 3):
                return t - k
        return None

    # A report that no program ever received and that was sent just before a kill or before the
    # restarted program opened the line was in flight on the line: what a killed program had not
    # read yet is gone with it, and the next open flushes what waited (as a real UART drops what
    # comes while it is closed).
    mentions = {r: evidence(logs, r) for r in lost}
    at_line = {r for r in lost if mentions[r][1] == 0 and near_kill(sent[r]) is not None}

    print("sent by the board:          %d" % len(sent))
    print("delivered live:             %d messages" % live)
    print("delivered as history:       %d messages" % history)
    print("reports delivered:          %d" % len(set(got) & set(sent)))
    print("lost (never delivered):     %d, of them %d on the line at a program kill" % (len(lost), len(at_line)))
    if waiting:
        print("still in the store:         %d (%d of them delivered already)" % (len(waiting), len(waiting & set(got))))
    print("duplicated (delivered >1):  %d reports, %d extra copies" %
          (len(dups), sum(len(got[r]) - 1 for r in dups)))
    print("  of them at a kill during a replay: %d  (%s)" % (
        in_replay_kill,
        ", ".join("%d" % per_kill[k] for k in replay_kills) + " per replay kill; step %d" % PROGRESS_STEP))
    print("program kills:              %d (%d during a replay)" % (len(kills), len(replay_kills)))
    if unknown or other:
        print("foreign messages on the topic: %d unknown reports, %d unreadable" % (len(unknown), other))

    for r in lost:
        where = ("on the line at a program kill (sent %+.1f s from it), never received" % near_kill(sent[r])
                 if r in at_line else "sent while the program ran")
        lines, n = mentions[r]
        print("LOST rcnt=%d at %.3f: %s; %d log lines mention it%s" % (r, sent[r], where, n, ":" if n else ""))
        for l in lines:
            print("    " + l)
    others = [r for r in dups if cause[r] is None]
    if others:
        shapes = collections.Counter("+".join(k for _, k in got[r]) for r in others)
        print("duplicates not at a replay kill, by their deliveries: %s" %
              ", ".join("%s %d" % kv for kv in sorted(shapes.items())))
    for r in others[:10]:
        d = got[r]
        lines, n = evidence(logs, r)
        print("DUPLICATE rcnt=%d sent %.3f delivered %s; %d log lines:" % (
            r, sent.get(r, 0), ", ".join("%s %.3f" % (k, t) for t, k in d), n))
        for l in lines:
            print("    " + l)
    ok = not set(lost) - at_line and not waiting and all(n <= PROGRESS_STEP for n in per_kill.values()) and in_replay_kill == len(dups)
    print("goal (lost 0 but for the line at a kill; duplicates only at replay kills, each <= %d): %s" %
          (PROGRESS_STEP, "met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
