#!/usr/bin/python3
"""qx-docpulse with enable-offhost "slow-log" as a process: the server-log poller reads a real
JSON log fed batch by batch through getLog and reports its throughput gauges at the aggregator.

Usage: test_slowlog.py <path of qx-docpulse>
Peers as in test_database.py: tests/peers/mongo_peer.py (its getLog feed), the recording cloud
peer and the UDP listener, all on loopback.
"""

import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_database import ConnectedAgent, written_records  # noqa: E402

BINARY = None
HOST = 43
PREFIX = "agents.qx_docpulse.slowlog."


class Slowlog(ConnectedAgent):
    HOST = HOST

    def gauges(self):
        """[{name: (type, value)}] of the poller's samples at the aggregator."""
        out = []
        for rec in written_records(self.udp):
            if rec["form"] != "packed" or rec["host"] != HOST:
                continue
            pts = {p["name"]: (p["type"], p["value"]) for p in rec["points"]
                   if p["name"].startswith(PREFIX)}
            if pts:
                out.append(pts)
        return out

    def test_poller_reads_the_fed_log_and_reports_gauges(self):
        self.mongo.call("POST", "/getlog", {
            "files": ["log-json/hatchet-sample-mongod-6.0.11.log.gz"], "limit": 400,
            "increasing_times": True, "batch": 5, "window": 30})
        lines = self.mongo.call("GET", "/getlog")["lines"]
        self.start("--enable-offhost=slow-log")
        self.wait_for("the whole log read",
                      lambda: self.mongo.call("GET", "/getlog")["pending"] == 0)
        self.wait_for("its gauges", lambda: sum(
            g.get(PREFIX + "new_lines.tput", ("g", 0))[1] for g in self.gauges()) >= len(lines))
        self.wait_for("digests at the cloud", self.digests)
        self.stop()
        # The slow commands' digests reach the cloud through sample selection and the digest
        # queue, each query id once.
        digests = self.digests()
        ids = [i for i, _ in digests]
        self.assertEqual(len(ids), len(set(ids)), ids)

        text = self.log_text()
        self.assertIn("Query capture mode: slow-log", text)
        self.assertIn("GetSlowlogQueryMetrics started", text)
        self.assertIn("GetSlowlogQueryMetrics exiting", text)
        # The world's command line sets no log verbosity.
        self.assertIn("GetSlowlogQueryMetrics: MISCONFIGURED, slow log requires one of-", text)
        self.assertIn('systemLog:  network verbosity is "0", slowlog requires "2"', text)
        names = {"fetched_lines", "new_lines", "truncated_digests", "truncated_durations",
                 "token_durations", "parsed_queries"}
        for g in self.gauges():
            self.assertEqual(set(g), {PREFIX + n + ".tput" for n in names})
            for t, _ in g.values():
                self.assertEqual(t, "g")
        total = lambda n: sum(g[PREFIX + n + ".tput"][1] for g in self.gauges())
        # Every line is new exactly once; the overlapping rest of each answer is fetched again.
        self.assertEqual(total("new_lines"), len(lines))
        self.assertGreater(total("fetched_lines"), len(lines))
        slow = [l for l in lines if '"Slow query"' in l and '"c":"COMMAND"' in l
                and '"ctx":"conn' in l]
        self.assertGreater(len(slow), 10)
        self.assertEqual(total("parsed_queries"), len(slow))

    def test_a_line_that_is_not_utf8_is_left_out_and_the_rest_read(self):
        self.mongo.call("POST", "/getlog", {
            "files": ["log-json/hatchet-sample-mongod-6.0.11.log.gz"], "limit": 400,
            "increasing_times": True})
        lines = self.mongo.call("GET", "/getlog")["lines"]
        # Early in the log, so that it stays among the server's recent lines to the end: the
        # test server sends U+FFFF as bytes that are not UTF-8.
        bad = lines[2].replace('"msg":"', '"msg":"\uffff', 1)
        self.assertNotEqual(bad, lines[2])
        self.mongo.call("POST", "/getlog", {"lines": lines[:3] + [bad] + lines[3:], "batch": 20})
        self.start("--enable-offhost=slow-log", "--log-level=6")
        self.wait_for("the whole log read",
                      lambda: self.mongo.call("GET", "/getlog")["pending"] == 0)
        total = lambda n: sum(g.get(PREFIX + n + ".tput", ("g", 0))[1] for g in self.gauges())
        self.wait_for("every other line taken in", lambda: total("new_lines") >= len(lines))
        self.wait_for("digests at the cloud", self.digests)
        self.stop()
        text = self.log_text()
        self.assertNotIn("getLog failed", text)
        self.assertIn("getLog: lines that are not UTF-8 skipped: 1", text)
        self.assertEqual(total("new_lines"), len(lines))
        slow = [l for l in lines if '"Slow query"' in l and '"c":"COMMAND"' in l
                and '"ctx":"conn' in l]
        self.assertEqual(total("parsed_queries"), len(slow))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
