#!/usr/bin/python3
"""qx-docpulse as a process against a busy test server: a steady load of operations over a few
distinct query shapes (the test server's POST /load) moves its profiler, its log and currentOp,
and each off-host query source, on a standalone server and a replica-set primary, turns every
shape into a digest at PUT /v2/queries (each query once), query samples at the sample upload
and per-query metrics at the aggregator; a router starts no off-host poller; each time the
agent stops cleanly.

Usage: test_scenario.py <path of qx-docpulse>
Peers as in test_database.py: tests/peers/mongo_peer.py, the recording cloud peer and the UDP
listener, all on loopback.
"""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_database import ConnectedAgent, written_records  # noqa: E402

BINARY = None
HOST = 45
DB = "shop"
RATE = 20
DISTINCT = 5
# A timed load: long enough for several polls; it ends by itself after that.
SECONDS = 15
# Minutes rather than seconds: the waits end as soon as what they wait for has come.
WAIT = 120
# The profiler poller reads a database when the size collector lists the databases anew (every
# 47 s); a read that fails (the one-second time-out of a busy machine) holds the database back
# for 180 s. Room for that read, the next listing and the one after.
READ_WAIT = 360


class UnderLoad(ConnectedAgent):
    """The agent against the test server's load: what it sent the cloud and the aggregator."""

    HOST = HOST

    def load_digests(self):
        """{field: [(id, digest)]} of the digests naming each shape's filtered field or its
        collection (a profiled update's digest names only its collection)."""
        names = dict(zip(self.shapes["fields"], self.shapes["collections"]))
        by_field = {f: [] for f in names}
        for qid, digest in self.digests():
            for field, coll in names.items():
                if re.search(r"(?<![a-z_])(%s|%s)(?![a-z_])" % (field, coll.lower()), digest):
                    by_field[field].append((qid, digest))
        return by_field

    def sample_records(self):
        """The samples posted to the sample upload."""
        out = []
        for r in self.cloud.requests():
            if r["method"] == "POST" and r["path"].endswith("/queries/samples"):
                out.extend(json.loads(r["body"]))
        return out

    def samples(self):
        """The query ids of the samples posted to the sample upload."""
        return [str(s["query"]) for s in self.sample_records()]

    def records(self):
        """The decoded datagrams of this agent's host at the aggregator."""
        return [rec for rec in written_records(self.udp) if str(rec.get("host")) == str(self.HOST)]

    def points(self, prefix):
        """{second: {name: (type, value)}} of the points under `prefix` at the aggregator."""
        by_second = {}
        for rec in self.records():
            for p in rec.get("points", []):
                if p["name"].startswith(prefix):
                    by_second.setdefault(rec["ts"], {})[p["name"]] = (p["type"], p["value"])
        return by_second

    def metric_ids(self):
        """The query ids (decimal text, as the digests carry them) of the per-query points that
        reached the aggregator."""
        ids = set()
        for rec in self.records():
            for p in rec.get("points", []):
                m = re.match(r"host\.queries\.q\.([0-9a-f]{16})\.", p["name"])
                if m:
                    ids.add(str(int(m.group(1), 16)))
        return ids

    def load(self, seconds=None):
        self.mongo.call("POST", "/load", {"rate": RATE, "distinct": DISTINCT, "db": DB,
                                          "seconds": seconds})
        # The shapes, as the load reports them only while it runs.
        self.shapes = self.mongo.call("GET", "/load")

    def load_first(self):
        """Starts an endless load and waits until every shape has an entry in the past. Started
        before the agent, it leaves entries of every shape in the read window of the profiler
        poller's first read of the load's database, whenever that comes (a read finding none
        would hold the database back for minutes)."""
        self.load()
        deadline = time.time() + WAIT
        # Entries are stamped a little ahead of the clock: twice the shapes lie in the past.
        while self.mongo.call("GET", "/load")["generated"] < 2 * DISTINCT:
            self.assertLess(time.time(), deadline, "the load does not move")
            time.sleep(0.05)


class Scenario(UnderLoad):
    def run_under_load(self, source, world=None):
        if world:
            self.mongo.call("POST", "/world", {"world": world})
        # The load runs from before the agent starts until every shape has a digest.
        self.load_first()
        self.start("--enable-offhost=" + source)
        started = {"profiler": "GetProfilerQueryMetrics started",
                   "slow-log": "GetSlowlogQueryMetrics started"}[source]
        self.wait_for("the poller's start", lambda: started in self.log_text(), WAIT)
        self.wait_for("a digest of every shape", lambda: all(self.load_digests().values()),
                      READ_WAIT)
        self.mongo.call("POST", "/load", {"rate": 0})
        self.wait_for("query samples", self.samples, WAIT)
        self.wait_for("per-query metrics", self.metric_ids, WAIT)
        self.stop()

        # Each query went up once, however often it ran and whichever collector saw it (the
        # source's poller, currentOp).
        ids = [qid for qid, _ in self.digests()]
        self.assertEqual(len(ids), len(set(ids)), self.digests())
        for field, found in self.load_digests().items():
            self.assertTrue(found, field)
        # Samples and metrics name only queries whose digest went up.
        self.assertLessEqual(set(self.samples()), set(ids))
        self.assertLessEqual(self.metric_ids(), set(ids))
        self.assertIn("exiting on terminated [event:sent] [extra:clean]", self.log_text())

    def test_profiler(self):
        self.run_under_load("profiler")
        self.assertIn("GetProfilerQueryMetrics started", self.log_text())

    def test_slow_log(self):
        self.run_under_load("slow-log")
        self.assertIn("GetSlowlogQueryMetrics started", self.log_text())

    def test_profiler_on_a_replica_set_primary(self):
        self.run_under_load("profiler", "rs-primary")
        self.assertIn("GetProfilerQueryMetrics started", self.log_text())

    def test_a_router_starts_no_off_host_poller(self):
        self.mongo.call("POST", "/world", {"world": "mongos"})
        self.start("--enable-offhost=profiler")
        self.load(SECONDS)
        warning = re.compile(r"MongoDB role is \[\d+\], \[1\] required for off-host query metrics")
        self.wait_for("the role warning", lambda: warning.search(self.log_text()), WAIT)
        self.wait_for("the router pool datagrams",
                      lambda: len(self.points("mongo.connpool.")) >= 3, WAIT)
        self.wait_for("the end of the load",
                      lambda: not self.mongo.call("GET", "/load")["active"], WAIT)
        generated = self.mongo.call("GET", "/load")["generated"]
        self.stop()
        log = self.log_text()
        self.assertEqual(generated, RATE * SECONDS)
        self.assertNotIn("GetProfilerQueryMetrics started", log)
        reads = [c for c in self.mongo.call("GET", "/commands")
                 if c["command"] == "find" and c["doc"].get("find") == "system.profile"]
        self.assertEqual(reads, [])
        self.assertEqual(self.metric_ids(), set())
        self.assertIn("exiting on terminated [event:sent] [extra:clean]", log)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
