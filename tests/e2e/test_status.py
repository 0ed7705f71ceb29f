#!/usr/bin/python3
"""qx-docpulse's server-status poll as a process: the datagrams of every second against what the
MongoDB test server served, the three server events at the cloud, and the exit after a restart.

Usage: test_status.py <path of qx-docpulse>
Peers as in test_database.py: tests/peers/mongo_peer.py (world standalone-6.0, whose serverStatus
counters move each second), the recording cloud peer and the UDP listener, all on loopback.
"""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

from bson import json_util
from bson.int64 import Int64

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_database import (ConnectedAgent, PYTHON, complete_seconds, read,  # noqa: E402
                           written_records)

BINARY = None
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "serverstatus")
HOST = 42
PREFIX = "mongo.status."


def catalogue():
    """The independent transcription of the metric tables (one dict per metric)."""
    out = subprocess.run([PYTHON, os.path.join(FIXTURES, "transcribe.py"),
                          os.path.join(FIXTURES, "catalogue.tsv")],
                         capture_output=True, text=True, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def golden(name):
    """{metric: (type, value)} of a reviewed golden file."""
    points = {}
    for line in read(os.path.join(FIXTURES, "golden", name)).splitlines():
        metric, typ, value = line.split("\t")
        points[metric] = (typ, float(value))
    return points


def number(v):
    if isinstance(v, bool):
        return 1.0 if v else 0.0
    if isinstance(v, (int, float, Int64)):
        return float(v)
    return None


def at(doc, keys):
    for k in keys:
        if not isinstance(doc, dict) or k not in doc:
            return None
        doc = doc[k]
    return doc


def served(world, seconds):
    """The serverStatus reply the test server gives `seconds` after its world was loaded."""
    doc = json_util.loads(json.dumps(world["replies"]["serverstatus"]))
    for path, step in world["moving"]["serverstatus"].items():
        parts = path.split(".")
        parent = at(doc, parts[:-1])
        keys = list(parent) if parts[-1] == "*" else [parts[-1]]
        for k in keys:
            v = parent[k]
            parent[k] = type(v)(v + step * seconds) if not isinstance(v, float) else v + step * seconds
    return doc


def status_samples(udp_path, stopped=False):
    """{second: {name: (type, value)}} of the status points that reached the aggregator, of the
    complete seconds only (all of them once the agent has `stopped`)."""
    by_second = {}
    for rec in written_records(udp_path):
        if rec["form"] != "packed" or rec["host"] != HOST:
            continue
        for p in rec["points"]:
            if p["name"].startswith(PREFIX):
                by_second.setdefault(rec["ts"], {})[p["name"]] = (p["type"], p["value"])
    return complete_seconds(by_second, stopped)


class StatusAgent(ConnectedAgent):
    """The agent with the cloud and aggregator of the peers, and what it sent them."""

    def wait_samples(self, n):
        """The status samples once `n` seconds of them are complete."""
        def complete():
            samples = status_samples(self.udp, self.stopped())
            return len(samples) >= n and samples
        return self.wait_for("%d complete seconds of status samples" % n, complete)


class Status(StatusAgent):
    @classmethod
    def setUpClass(cls):
        cls.catalogue = catalogue()
        cls.golden = golden("otel-admin40-4.0.25.txt")

    def expected(self, reply):
        """What the agent must send for `reply`: the golden names of the world's fixture, each
        value read from the reply by the transcribed catalogue where it names a reply path."""
        want = {name: list(tv) for name, tv in self.golden.items()}
        for m in self.catalogue:
            if not m["path"] or m["name"] not in want:
                continue
            v = number(at(reply, m["path"]))
            if v is not None:
                want[m["name"]][1] = v * m["scale"]
        want[PREFIX + "uptime"][1] = float(reply["uptime"])
        want[PREFIX + "opcounters.total"][1] = float(sum(
            int(reply["opcounters"][k]) for k in
            ("insert", "query", "update", "delete", "getmore", "command")))
        groups = {"acquireCount": "acquire_count", "acquireWaitCount": "acquire_wait_count",
                  "deadlockCount": "deadlock_count", "timeAcquiringMicros": "time_acquiring_us"}
        modes = {"R": "shared", "W": "exclusive", "r": "intent_shared", "w": "intent_exclusive"}
        for resource, doc in reply["locks"].items():
            for g, gname in groups.items():
                for mode, mname in modes.items():
                    name = "%slocks.%s.%s.%s" % (PREFIX, resource.lower(), gname, mname)
                    want[name][1] = number(at(doc, [g, mode])) or 0.0
        return {name: tuple(tv) for name, tv in want.items()}

    def test_every_second_the_datagrams_carry_what_was_served(self):
        self.start()
        samples = self.wait_samples(4)
        self.stop()
        samples = status_samples(self.udp, stopped=True)
        world = self.mongo.call("GET", "/world")
        self.assertEqual(world["world"], "standalone-6.0")
        base_uptime = json_util.loads(json.dumps(world["replies"]["serverstatus"]))["uptime"]
        seconds = sorted(samples)
        self.assertGreaterEqual(len(seconds), 4)
        moved = set()
        for second in seconds:
            got = samples[second]
            up = got[PREFIX + "uptime"][1]
            reply = served(world, int(up - base_uptime))
            want = self.expected(reply)
            self.assertEqual(sorted(got), sorted(want), second)
            for name, tv in want.items():
                self.assertEqual(got[name], tv, "%s at %d" % (name, second))
            moved.add(got[PREFIX + "opcounters.insert"][1])
        self.assertGreater(len(moved), 1)  # the counters moved between the polls
        self.assertIn("Mongo Role  mongod", self.log_text())

    def test_connection_threshold_events_reach_the_cloud(self):
        self.start()
        self.wait_samples(1)
        self.wait_for("the version line", lambda: "MongoDB version 6.0.11" in self.log_text())

        def status(current):
            return {"version": "6.0.11", "uptime": {"$numberDouble": "100000.0"},
                    "connections": {"current": current, "available": 1000 - current}}
        # The poll is primed already (by the world's replies, far below the limit): 949
        # nothing, 950 the event, 951 and 960 nothing, 949 re-arms, 950 a second event, which
        # then repeats without a third.
        self.mongo.call("POST", "/reply", {"command": "serverStatus", "replies": [
            status(c) for c in (949, 950, 951, 960, 949, 950)]})
        self.wait_for("two connection events", lambda: len(
            [e for e in self.events() if e["type"] == "Approaching Max MongoDB Connections"]) >= 2)
        self.wait_for("the script's end", lambda: sum(
            1 for c in self.mongo.call("GET", "/commands") if c["command"] == "serverStatus"
            and c["answer"] == "script") >= 8)
        self.stop()
        events = [e for e in self.events() if e["type"] == "Approaching Max MongoDB Connections"]
        self.assertEqual([e["message"] for e in events],
                         ["Current connections of 950 crossed threshold limit of 950"] * 2)
        for e in events:
            self.assertEqual((e["host"], e["level"], e["metric"]),
                             (HOST, "warn", "mongo.status.connections.current"))
            self.assertRegex(e["uuid"], r"^[0-9a-f]{32}$")
        self.assertNotIn("Database Server Restart", [e["type"] for e in self.events()])

    def test_unreachable_server_event_reaches_the_cloud(self):
        self.start()
        self.wait_samples(1)
        self.mongo.call("POST", "/fault", {"kind": "refuse"})
        events = self.wait_for("a connection error event", lambda: [
            e for e in self.events() if e["type"] == "Database Connection Error"])
        self.stop()
        self.assertTrue(events[0]["message"].endswith("no reachable servers"), events[0])
        self.assertEqual((events[0]["host"], events[0]["level"]), (HOST, "warn"))
        self.assertIn("getStatus: " + events[0]["message"], self.log_text())

    def test_falling_uptime_ends_the_process_with_31(self):
        self.start()
        samples = self.wait_samples(2)
        last = max(samples)
        before = samples[last][PREFIX + "uptime"][1]
        self.mongo.call("POST", "/world", {"world": "standalone-6.0"})  # the server restarts
        rc = self.proc.wait(timeout=60)
        self.assertEqual(rc, 31, self.log_text())
        log = self.log_text()
        self.assertIn("database server restart/failover detected; exiting", log)
        restarts = [e for e in self.events() if e["type"] == "Database Server Restart"]
        self.assertEqual(len(restarts), 1, self.events())
        e = restarts[0]
        self.assertEqual((e["host"], e["level"], e["metric"]), (HOST, "warn", "mongo.status.uptime"))
        old, new = [int(x) for x in e["message"].removeprefix("uptime ").split(" -> ")]
        self.assertEqual(e["message"], "uptime %d -> %d" % (old, new))
        self.assertGreaterEqual(old, before)
        self.assertLess(new, old)
        # The poll went on polling while the exit waited: samples after the fall (the exit may
        # cut the last second's datagrams short).
        after = [s for s, pts in status_samples(self.udp, stopped=True).items()
                 if PREFIX + "uptime" in pts and pts[PREFIX + "uptime"][1] < old]
        self.assertTrue(after)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
