#!/usr/bin/python3
"""qx-docpulse through the faults it meets in production: the database server dropping every
connection and refusing new ones for a while, the cloud failing and then hanging, and the
aggregator's port closed. After each the agent still samples, without a restart, and stops on
SIGTERM with its cleanup done within its bound ("[extra:clean]" on its last line).

Usage: test_resilience.py <path of qx-docpulse>
Peers as in test_status.py.
"""

import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_status  # noqa: E402
from test_database import PEERS, PYTHON, read  # noqa: E402

CLEAN_END = "exiting on terminated [event:sent] [extra:clean]"


class Resilience(test_status.StatusAgent):
    def status_polls(self):
        return sum(1 for c in self.mongo.call("GET", "/commands")
                   if c["command"] == "serverStatus" and c["answer"] == "world")

    def more_samples(self, than, what):
        """Waits until the aggregator has status samples of more seconds than `than`."""
        return self.wait_for(what, lambda: len(test_status.status_samples(self.udp)) > than
                             and len(test_status.status_samples(self.udp)), timeout=60)

    def stop_cleanly(self, end=CLEAN_END):
        pid = self.proc.pid
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=30), 0, self.log_text())
        self.assertIn("pid[%d] qx-docpulse version 1.8.438 %s" % (pid, end), self.log_text())

    def test_server_dropping_and_refusing_connections(self):
        self.start()
        self.wait_samples(2)
        self.mongo.call("POST", "/fault", {"kind": "drop"})
        seen = self.more_samples(len(test_status.status_samples(self.udp)) + 1,
                                 "samples after every connection was dropped")

        self.mongo.call("POST", "/fault", {"kind": "refuse"})
        self.wait_for("a connection error event", lambda: [
            e for e in self.events() if e["type"] == "Database Connection Error"])
        polls = self.status_polls()
        self.mongo.call("POST", "/fault", {"kind": "clear"})
        self.wait_for("polls after the server came back", lambda: self.status_polls() > polls + 2)
        self.more_samples(seen, "samples after the server came back")
        self.assertIsNone(self.proc.poll(), "the agent ended")
        self.stop_cleanly()

    def test_cloud_failing_then_hanging(self):
        self.start()
        self.wait_samples(1)
        self.cloud.rules({"*": {"status": 500, "body": "down"}})
        before = len(test_status.status_samples(self.udp))
        self.wait_for("a request answered 500",
                      lambda: "500 Internal Server Error" in self.log_text(), timeout=60)
        seen = self.more_samples(before + 2, "samples while the cloud fails")

        # Longer than the client's time-out: every call now hangs until it gives up.
        self.cloud.rules({"*": {"delay": 120}})
        self.more_samples(seen + 3, "samples while the cloud hangs")
        self.assertIsNone(self.proc.poll(), "the agent ended")
        # The shutdown event cannot reach a hanging cloud; the cleanup still ends in time.
        pid = self.proc.pid
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=30), 0, self.log_text())
        last = [l for l in self.log_text().splitlines() if "pid[%d] qx-docpulse version" % pid in l]
        self.assertTrue(last and last[-1].endswith("[extra:clean]"), self.log_text())

    def test_aggregator_port_closed(self):
        self.start()
        self.wait_samples(2)
        self.cloud.udp.kill()
        self.cloud.udp.wait()
        polls = self.status_polls()
        # Datagrams now meet a closed port; the polls go on.
        self.wait_for("polls with the aggregator gone", lambda: self.status_polls() > polls + 3)
        self.assertIsNone(self.proc.poll(), "the agent ended")

        seen = len(test_status.status_samples(self.udp))
        self.cloud.udp = subprocess.Popen(
            [PYTHON, os.path.join(PEERS, "udp_listener.py"), "--port",
             str(self.cloud.udp_port), "--out", self.udp + ".again"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for("datagrams at the aggregator again", lambda: len(
            test_status.status_samples(self.udp + ".again")) > 1)
        self.assertGreaterEqual(len(test_status.status_samples(self.udp)), seen)
        self.stop_cleanly()


if __name__ == "__main__":
    test_status.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
