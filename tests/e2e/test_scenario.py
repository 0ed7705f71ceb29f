#!/usr/bin/python3
"""qx-docpulse as a process against a busy test server: a steady load of operations over a few
distinct query shapes (the test server's POST /load) moves its profiler, its log and currentOp,
and each off-host query source turns it into one digest per shape at PUT /v2/queries, query
samples at the sample upload and per-query metrics at the aggregator; then the agent stops
cleanly.

Usage: test_scenario.py <path of qx-docpulse>
Peers as in test_database.py: tests/peers/mongo_peer.py, the recording cloud peer and the UDP
listener, all on loopback.
"""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_database import ConnectedAgent, read  # noqa: E402

BINARY = None
HOST = 45
DB = "shop"
RATE = 20
DISTINCT = 5
# Long enough for several polls of each source; the load ends by itself after that.
SECONDS = 15
# Minutes rather than seconds: the waits end as soon as what they wait for has come.
WAIT = 120


class Scenario(ConnectedAgent):
    HOST = HOST

    def digests(self):
        """[(id, digest)] of every PUT /v2/queries that carried digests, in order."""
        out = []
        for r in self.cloud.requests():
            if r["method"] == "PUT" and r["path"] == "/v2/queries":
                for q in json.loads(r["body"]):
                    low = {k.lower(): v for k, v in q.items()}
                    if low.get("digest"):
                        out.append((str(low["id"]), low["digest"]))
        return out

    def load_digests(self):
        """{field: [(id, digest)]} of the digests naming each shape's filtered field."""
        by_field = {f: [] for f in self.mongo.call("GET", "/load")["fields"]}
        for qid, digest in self.digests():
            for field in by_field:
                if re.search(r"\b%s\b" % field, digest):
                    by_field[field].append((qid, digest))
        return by_field

    def samples(self):
        """The query ids of the samples posted to the sample upload."""
        out = []
        for r in self.cloud.requests():
            if r["method"] == "POST" and r["path"].endswith("/queries/samples"):
                out.extend(str(s["query"]) for s in json.loads(r["body"]))
        return out

    def query_metrics(self):
        """The names of the per-query points that reached the aggregator."""
        names = set()
        if not os.path.exists(self.udp):
            return names
        for line in read(self.udp).splitlines():
            rec = json.loads(line)
            if str(rec.get("host")) != str(HOST):
                continue
            names.update(p["name"] for p in rec.get("points", [])
                         if p["name"].startswith("host.queries."))
        return names

    def run_under_load(self, source):
        self.start("--enable-offhost=" + source)
        self.mongo.call("POST", "/load", {"rate": RATE, "distinct": DISTINCT, "db": DB,
                                          "seconds": SECONDS})
        self.wait_for("one digest per shape", lambda: all(self.load_digests().values()),
                      WAIT)
        self.wait_for("the end of the load",
                      lambda: not self.mongo.call("GET", "/load")["active"], WAIT)
        ids = {qid for found in self.load_digests().values() for qid, _ in found}
        self.wait_for("a sample of every shape", lambda: ids <= set(self.samples()), WAIT)
        self.wait_for("the metrics of every shape", lambda: all(
            any(n.startswith("host.queries.q.%016x." % int(qid)) for n in self.query_metrics())
            for qid in ids), WAIT)
        generated = self.mongo.call("GET", "/load")["generated"]
        self.stop()

        self.assertGreaterEqual(generated, RATE * SECONDS)
        # Each shape is one query: its digest went up once, under one id.
        by_field = self.load_digests()
        for field, found in by_field.items():
            self.assertEqual(len(found), 1, (field, found))
        all_ids = [qid for qid, _ in self.digests()]
        self.assertEqual(len(all_ids), len(set(all_ids)), self.digests())
        self.assertEqual(len(ids), DISTINCT, by_field)
        # No sample names a query whose digest never went up.
        self.assertLessEqual(set(self.samples()), set(all_ids))
        self.assertIn("exiting on terminated [event:sent] [extra:clean]", self.log_text())

    def test_profiler(self):
        self.run_under_load("profiler")
        self.assertIn("GetProfilerQueryMetrics started", self.log_text())

    def test_slow_log(self):
        self.run_under_load("slow-log")
        self.assertIn("GetSlowlogQueryMetrics started", self.log_text())


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
