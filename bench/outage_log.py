#!/usr/bin/python3
"""What a database outage writes to the log: qx-docpulse polls the MongoDB test server (a root
user) and sends to the local cloud peer and UDP listener, while the test server's faults act on
a schedule; the script counts the WARN lines written meanwhile, those that name a command other
than their collector's own, and the "Database Connection Error" events that reached the cloud.

Usage (Debian's python3):

  bench/outage_log.py [--binary build/src/agents/qx-docpulse/qx-docpulse]
                      [--input down|flap|currentop] [--seconds N] [--warmup 5] [--keep]

  --input    down       every connection dropped and new ones refused for the whole window
                        (default 60 s)
             flap       refused for 1 s, then served for 1 s, in turn (default 61 s)
             currentop  every currentOp reply refused by the agent's reply check (a lying
                        section length) for the whole window (default 20 s)
  --seconds  length of the window
  --warmup   seconds of sound polling before it (default 5)
  --keep     keep the working directory (the agent's log) and print its path

After the window the faults are cleared; the script waits until currentOp and serverStatus are
answered again and until the window's lines are written, then counts.
"""

import argparse
import collections
import json
import os
import re
import signal
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from fault_cost import start_agent  # noqa: E402
from idle_cost import end_run, wait_for  # noqa: E402


INPUTS = {"down": 60, "flap": 61, "currentop": 20}
REFUSE = {"kind": "refuse"}
CLEAR = {"kind": "clear"}
CURRENTOP = {"command": "currentOp", "kind": "corrupt", "how": "kind0-length-huge"}
# The command each collector's WARN line is about, by the line's start.
OWN = [("getProcesslist", "currentOp"), ("getStatus:", "serverStatus"),
       ("TrackReplSetStatus:", "replSetGetStatus"), ("ReplSetStatus:", "replSetGetStatus"),
       ("error fetching variables: build info:", "buildInfo"), ("options:", "getCmdLineOpts"),
       ("error fetching variables: replSetStatus:", "replSetGetStatus"),
       ("profiler:", "profile"), ("sendServerInfo: profile", "profile"),
       ("genDatabaseList", "listDatabases"),
       ("genTableList", "listCollections"), ("genTableData", "collStats")]
NAMED = re.compile(r'"(\w+)" command')
WARN = re.compile(r"^\S+ \S+ \[WARN\] pid\[\d+\] (.*)$")


def foreign(text):
    """Whether a WARN line names a command that is not its collector's."""
    named = NAMED.findall(text)
    if not named:
        return False
    for start, own in OWN:
        if text.startswith(start):
            return named[0] != own
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "src", "agents", "qx-docpulse",
                                                     "qx-docpulse"))
    ap.add_argument("--input", choices=sorted(INPUTS), default="down")
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--warmup", type=float, default=5)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    seconds = args.seconds or INPUTS[args.input]

    tmp = tempfile.mkdtemp(prefix="qx-outage-")
    procs = []
    try:
        mongo, cloud, agent = start_agent(tmp, procs, args.binary, "outage-bench-token",
                                          timeoutFast="true")
        logs = os.path.join(tmp, "logs")
        log_path = os.path.join(logs, "qx-docpulse_42.log")
        wait_for(lambda: any(c["command"] == "currentOp" for c in mongo.call("GET", "/commands")),
                 "currentOp polls", timeout=60)
        time.sleep(args.warmup)

        with open(log_path, "rb") as f:
            start = len(f.read())
        t0 = time.monotonic()
        end = t0 + seconds
        if args.input == "down":
            mongo.call("POST", "/fault", REFUSE)
            time.sleep(seconds)
        elif args.input == "currentop":
            mongo.call("POST", "/fault", CURRENTOP)
            time.sleep(seconds)
        else:
            down = False
            while time.monotonic() < end:
                down = not down
                mongo.call("POST", "/fault", REFUSE if down else CLEAR)
                time.sleep(max(0, min(1.0, end - time.monotonic())))
        elapsed = time.monotonic() - t0
        mongo.call("POST", "/fault", CLEAR)
        mongo.call("POST", "/reset")
        cleared = time.monotonic()

        def sound(name):
            return any(c["command"] == name and c["answer"] in ("handler", "world")
                       for c in mongo.call("GET", "/commands"))
        resumed = {}
        for name in ("currentOp", "serverStatus"):
            wait_for(lambda: sound(name), "sound %s after the fault" % name, timeout=60)
            resumed[name] = time.monotonic() - cleared
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=30)
        with open(log_path, "rb") as f:
            text = f.read()[start:].decode("utf-8", "replace")

        warns = [m.group(1) for m in map(WARN.match, text.splitlines()) if m]
        others = [w for w in warns if foreign(w)]
        by_start = collections.Counter(re.split(r"[ :(]", w, maxsplit=1)[0] for w in warns)
        events = [json.loads(r["body"]) for r in cloud.requests()
                  if r["method"] == "POST" and r["path"] == "/v2/events"]
        conn_events = [e for e in events if e["type"] == "Database Connection Error"]
        print("qx-docpulse (%s), input %s for %.1f s" % (args.binary, args.input, elapsed))
        print("WARN lines: %d (%.2f/s), naming another command: %d" %
              (len(warns), len(warns) / elapsed, len(others)))
        for name, n in by_start.most_common():
            print("  %-28s %5d" % (name, n))
        for w in others[:3]:
            print("  e.g. " + w[:200])
        print('"Database Connection Error" events: %d' % len(conn_events))
        print("after clearing: first sound currentOp %.1f s, serverStatus %.1f s" %
              (resumed["currentOp"], resumed["serverStatus"]))
    finally:
        end_run(procs, tmp, args.keep)


if __name__ == "__main__":
    sys.exit(main())
