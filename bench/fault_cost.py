#!/usr/bin/python3
"""What a server fault costs while it lasts: new connections and logins a second at the
MongoDB test server, and the agent's processor time a second, with qx-docpulse polling the
test server (a root user) and sending to the local cloud peer and UDP listener.

Usage (Debian's python3):

  bench/fault_cost.py [--binary build/src/agents/qx-docpulse/qx-docpulse] [--seconds 20]
                      [--warmup 5] [--fault JSON] [--keep]

  --binary   the agent to start (default: the build tree's program)
  --seconds  length of the measured window, during which the fault acts (default 20)
  --warmup   seconds of sound polling before the fault (default 5)
  --fault    the test server's fault body (POST /fault), default every currentOp reply
             refused by the agent's reply check: {"command": "currentOp", "kind": "corrupt",
             "how": "kind0-length-huge"}
  --keep     keep the working directory (the agent's log) and print its path

Counted at the test server over the window: the connections opened, those that logged in, the
handshake hellos (OP_QUERY hellos that carry the client's metadata) and the SCRAM exchanges
(saslStart, or a hello with speculativeAuthenticate); the commands by name and how they were
answered. The agent's processor time is utime + stime of /proc/<pid>/stat (all its threads).
After the window the fault is cleared and the script reports how long the first sound
currentOp and serverStatus answers took.
"""

import argparse
import collections
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from exporter_compare import cpu_seconds  # noqa: E402
from idle_cost import end_run, wait_for  # noqa: E402
from test_database import ROOT_PASS, Cloud, Mongo  # noqa: E402

DEFAULT_FAULT = {"command": "currentOp", "kind": "corrupt", "how": "kind0-length-huge"}


def start_agent(tmp, procs, binary, token, **creds):
    """The test server, the cloud and aggregator peers, and the agent logged in as root (with
    `creds` added to its credentials file), each added to `procs`; its log goes to tmp/logs."""
    mongo = Mongo()
    procs.append(mongo.proc)
    cloud = Cloud(tmp)
    procs += [cloud.api, cloud.udp]
    logs = os.path.join(tmp, "logs")
    os.makedirs(logs)
    path = os.path.join(tmp, "creds.json")
    with open(path, "w") as f:
        json.dump(dict({"host": "127.0.0.1", "port": str(mongo.port), "user": "root",
                        "pass": ROOT_PASS, "root": "false"}, **creds), f)
    agent = subprocess.Popen(
        [binary, "--host-id=42", "--api-token=" + token,
         "--api-uri=http://127.0.0.1:%d" % cloud.port,
         "--aggr-uri=127.0.0.1:%d" % cloud.udp_port,
         "--log-dir=" + logs, "--lock-dir=" + os.path.join(tmp, "locks"),
         "--run-dir=" + tmp, "--fetch-config=false", "--credentials-file=" + path],
        env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "QX_CONFIG_FILE": ""},
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(agent)
    return mongo, cloud, agent


def logins(commands):
    """(handshakes, SCRAM exchanges) in a command record taken with all=1."""
    hellos = scram = 0
    for c in commands:
        name = c["command"].lower()
        doc = c["doc"]
        if name in ("hello", "ismaster") and c["op"] == "query" and "client" in doc:
            hellos += 1
            if "speculativeAuthenticate" in doc:
                scram += 1
        elif name == "saslstart":
            scram += 1
    return hellos, scram


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "src", "agents", "qx-docpulse",
                                                     "qx-docpulse"))
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--warmup", type=float, default=5)
    ap.add_argument("--fault", type=json.loads, default=DEFAULT_FAULT)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="qx-fault-")
    procs = []
    try:
        mongo, cloud, agent = start_agent(tmp, procs, args.binary, "fault-bench-token")
        wait_for(lambda: any(c["command"] == "currentOp" for c in mongo.call("GET", "/commands")),
                 "currentOp polls")
        time.sleep(args.warmup)

        conns0 = max((c["conn"] for c in mongo.call("GET", "/connections")), default=0)
        mongo.call("POST", "/reset")
        cpu0, t0 = cpu_seconds(agent.pid), time.monotonic()
        mongo.call("POST", "/fault", args.fault)
        time.sleep(args.seconds)
        cpu1, t1 = cpu_seconds(agent.pid), time.monotonic()
        record = mongo.call("GET", "/commands?all=1")
        new = [c for c in mongo.call("GET", "/connections") if c["conn"] > conns0]
        cleared = time.monotonic()
        mongo.call("POST", "/fault", {"kind": "clear"})
        mongo.call("POST", "/reset")

        def sound(name):
            return any(c["command"] == name and c["answer"] in ("handler", "world")
                       for c in mongo.call("GET", "/commands"))
        resumed = {}
        for name in ("currentOp", "serverStatus"):
            wait_for(lambda: sound(name), "sound %s after the fault" % name, timeout=60)
            resumed[name] = time.monotonic() - cleared

        elapsed = t1 - t0
        hellos, scram = logins(record)
        answers = collections.Counter((c["command"], c["answer"]) for c in record
                                      if c["op"] == "msg")
        print("qx-docpulse (%s) with the fault %s for %.1f s" %
              (args.binary, json.dumps(args.fault), elapsed))
        print("connections opened: %d (%.2f/s), logged in: %d (%.2f/s)" %
              (len(new), len(new) / elapsed, sum(1 for c in new if c["user"]),
               sum(1 for c in new if c["user"]) / elapsed))
        print("handshakes: %d (%.2f/s), SCRAM exchanges: %d (%.2f/s)" %
              (hellos, hellos / elapsed, scram, scram / elapsed))
        print("agent processor time: %.3f s/s" % ((cpu1 - cpu0) / elapsed))
        for (name, answer), n in sorted(answers.items()):
            if name.lower() in ("currentop", "serverstatus"):
                print("  %-14s %-16s %6d (%.2f/s)" % (name, answer, n, n / elapsed))
        print("after clearing: first sound currentOp %.1f s, serverStatus %.1f s" %
              (resumed["currentOp"], resumed["serverStatus"]))
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=20)
    finally:
        end_run(procs, tmp, args.keep)


if __name__ == "__main__":
    sys.exit(main())
