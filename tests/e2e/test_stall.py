#!/usr/bin/python3
"""qx-docpulse detecting a stalled server from its once-a-second status: the operation counters
stop while the operations in flight climb. One fault file appears in the log directory when the
stall begins, and one "MongoDB Server Stall" event reaches the cloud when it ends.

Usage: test_stall.py <path of qx-docpulse>
Peers as in test_status.py; the test server's serverStatus is scripted, one reply a poll.
"""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_status  # noqa: E402
from test_database import read  # noqa: E402

STEADY = 140  # the models judge once they have settled on the steady server
STALL = 12
AFTER = 40   # room for the polls of the other collectors and the event's end
FAULT_FILE = re.compile(r"^qx-docpulse-[0-9a-f]{32}\.fault$")
KEYS = ["start", "uuid", "host", "type", "category", "group", "metric", "duration", "level",
        "score", "digest", "message", "meta"]


def status(second, ops, in_flight):
    """A serverStatus reply of the scripted server `second` seconds after it started."""
    return {"version": "6.0.11", "uptime": {"$numberDouble": "%d.0" % (100000 + second)},
            "localTime": {"$date": {"$numberLong": str(1765000000000 + second * 1000)}},
            "opcounters": {k: {"$numberLong": str(v)} for k, v in (
                ("insert", 0), ("query", 0), ("update", 0), ("delete", 0), ("getmore", 0),
                ("command", ops))},
            "globalLock": {"currentQueue": {"total": in_flight, "readers": in_flight,
                                            "writers": 0},
                           "activeClients": {"total": 0, "readers": 0, "writers": 0}},
            "connections": {"current": 10, "available": 990}}


def script():
    """Steady (700 or 1300 operations a second, 50 or 52 in flight), then stalled (no
    operation, 1.5 times as many in flight each second), then steady again. The first
    observation's rate is 0: with some spread in the steady rate the models settle on it
    sooner."""
    replies, ops, second = [], 0, 0
    for _ in range(STEADY):
        second += 1
        ops += 1300 if second % 2 else 700
        replies.append(status(second, ops, 52 if second % 2 else 50))
    in_flight = 500.0
    for _ in range(STALL):
        second += 1
        replies.append(status(second, ops, int(in_flight)))
        in_flight *= 1.5
    for _ in range(AFTER):
        second += 1
        ops += 1300 if second % 2 else 700
        replies.append(status(second, ops, 52 if second % 2 else 50))
    return replies


class Stall(test_status.StatusAgent):
    def fault_files(self):
        return sorted(n for n in os.listdir(self.logs) if n.endswith(".fault"))

    def stalls(self):
        return [e for e in self.events() if e["type"] == "MongoDB Server Stall"]

    def test_a_stall_gives_one_fault_file_and_one_cloud_event(self):
        self.mongo.call("POST", "/reply", {"command": "serverStatus", "replies": script()})
        self.start()
        timeout = 3 * (STEADY + STALL + AFTER)
        names = self.wait_for("a fault file", self.fault_files, timeout=timeout)
        events = self.wait_for("the stall event", self.stalls, timeout=timeout)
        self.stop()

        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], FAULT_FILE)
        text = read(os.path.join(self.logs, names[0]))
        self.assertTrue(text.endswith("}\n"), text)
        self.assertEqual(text.count("\n"), 1, text)
        began = json.loads(text)
        self.assertEqual(list(began), KEYS, text)  # the file's own key order
        self.assertEqual(names[0], "qx-docpulse-%s.fault" % began["uuid"])
        self.assertEqual({k: began[k] for k in ("host", "type", "category", "group", "metric",
                                               "duration", "level", "digest", "meta")},
                         {"host": test_status.HOST, "type": "MongoDB Server Stall",
                          "category": "stall", "group": "",
                          "metric": "mongo.status.opcounters.total", "duration": 1,
                          "level": "warn", "digest": "0", "meta": ""})
        self.assertGreater(began["score"], 6)
        self.assertEqual(began["message"], "MongoDB Server Stall - Duration 1.00s, Severity %.2f"
                         % began["score"])

        self.assertEqual(len(self.stalls()), 1, self.stalls())
        ended = events[0]
        self.assertEqual((ended["uuid"], ended["start"], ended["host"], ended["category"]),
                         (began["uuid"], began["start"], began["host"], "stall"))
        self.assertGreaterEqual(ended["duration"], 2)
        self.assertLessEqual(ended["duration"], STALL)
        self.assertEqual(ended["message"], "MongoDB Server Stall - Duration %.2fs, Severity %.2f"
                         % (ended["duration"], ended["score"]))
        self.assertIn("fault in progress", self.log_text())


if __name__ == "__main__":
    test_status.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
