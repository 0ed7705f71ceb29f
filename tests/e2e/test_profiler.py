#!/usr/bin/python3
"""qx-docpulse with enable-offhost "profiler" as a process: the real profiler entries the test
server holds in a system database reach the cloud as query digests (PUT /v2/queries), each
query id once, and the password of a profiled createUser reaches no log line (at DEBUG) and no
cloud request.

Usage: test_profiler.py <path of qx-docpulse>
Peers as in test_database.py.
"""

import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_database import ConnectedAgent, read  # noqa: E402

BINARY = None
HOST = 44
USER_PWD = "Pwd-canary-9190"


def create_user_entry(ms):
    """A profiler entry of a createUser, as a server records it."""
    return {"op": "command", "ns": "admin.$cmd",
            "command": {"createUser": "app", "pwd": USER_PWD, "roles": [], "$db": "admin"},
            "numYield": 0, "locks": {}, "responseLength": 38, "protocol": "op_msg",
            "millis": 3, "ts": {"$date": {"$numberLong": str(ms)}}, "client": "10.0.0.5",
            "appName": "provisioner", "allUsers": [{"user": "root", "db": "admin"}],
            "user": "root@admin"}


class Profiler(ConnectedAgent):
    HOST = HOST

    def test_profiled_queries_reach_the_cloud_and_no_password_does(self):
        now = int(time.time() * 1000)
        # Four real entries in "admin", read at the poller's start, and a createUser.
        self.mongo.call("POST", "/profile", {"db": "admin", "ts_ms": [now - 20000 + i * 1000
                                                                      for i in range(4)]})
        self.mongo.call("POST", "/collection", {"ns": "admin.system.profile", "append": True,
                                                "docs": [create_user_entry(now - 5000)]})
        self.start("--enable-offhost=profiler", "--log-level=6")
        self.wait_for("the profiler read", lambda: any(
            c["command"] == "find" and c["doc"].get("find") == "system.profile"
            for c in self.mongo.call("GET", "/commands")))
        self.wait_for("the entries' digests at the cloud", lambda: {"customers.find(age:{$gt:?})",
                      "createuser(pwd:?, roles:?)"} <= {d for _, d in self.digests()})
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=30), 0, self.log_text())

        digests = self.digests()
        ids = [i for i, _ in digests]
        self.assertEqual(len(ids), len(set(ids)), digests)
        log = self.log_text()
        self.assertIn("GetProfilerQueryMetrics started", log)
        self.assertIn("Query Tags enabled", log)
        self.assertNotIn(USER_PWD, log)
        for r in self.cloud.requests():
            self.assertNotIn(USER_PWD, r["body"], r["path"])

    def test_an_entry_that_is_not_utf8_costs_only_itself(self):
        now = int(time.time() * 1000)
        # The test server sends U+FFFF as bytes that are not UTF-8; the createUser after the
        # bad entry comes in the same batch.
        bad = {"op": "query", "ns": "admin.ledger",
               "command": {"find": "ledger", "filter": {"acct": 1}, "$db": "admin"},
               "keysExamined": 0, "docsExamined": 1, "nreturned": 1, "responseLength": 90,
               "millis": 4, "planSummary": "COLLSCAN", "locks": {},
               "ts": {"$date": {"$numberLong": str(now - 6000)}}, "client": "10.0.0.5",
               "appName": "ledger-\uffff", "user": "root@admin"}
        self.mongo.call("POST", "/profile", {"db": "admin", "ts_ms": [now - 20000 + i * 1000
                                                                      for i in range(4)]})
        self.mongo.call("POST", "/collection", {"ns": "admin.system.profile", "append": True,
                                                "docs": [bad, create_user_entry(now - 5000)]})
        self.start("--enable-offhost=profiler", "--log-level=6")
        self.wait_for("the entries' digests at the cloud", lambda: {"customers.find(age:{$gt:?})",
                      "createuser(pwd:?, roles:?)"} <= {d for _, d in self.digests()})
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=30), 0, self.log_text())
        log = self.log_text()
        self.assertNotIn("profile iteration failed", log)
        self.assertIn("Error during decode of profiler row: entry skipped", log)
        self.assertFalse([d for _, d in self.digests() if "ledger" in d], self.digests())


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
