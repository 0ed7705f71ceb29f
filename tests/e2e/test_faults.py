#!/usr/bin/python3
"""qx-docpulse and the fault files of the other agents sharing its log directory: a file of
another agent is acknowledged to the fault-alert loop and deleted some seconds later, the
agent's own files are left alone, and the high-alert period ends after `fault-duration`.

Usage: test_faults.py <path of qx-docpulse>
"""

import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_startup  # noqa: E402  (the peers and the process helpers)

OTHER = "otheragent-0123456789abcdef0123456789abcdef.fault"
OWN = "qx-docpulse-fedcba9876543210fedcba9876543210.fault"


def fault(uuid):
    return json.dumps({"start": int(time.time()), "uuid": uuid, "host": 7,
                       "type": "Other Server Stall", "category": "stall", "group": "",
                       "metric": "m", "duration": 1, "level": "warn", "score": 9.5,
                       "digest": "0", "message": "x", "meta": ""}) + "\n"


class FaultFiles(unittest.TestCase):
    # The process helpers of the start-up tests, without their tests.
    setUp = test_startup.Startup.setUp
    tearDown = test_startup.Startup.tearDown
    args = test_startup.Startup.args
    env = test_startup.Startup.env
    start = test_startup.Startup.start
    log_text = test_startup.Startup.log_text
    wait_log = test_startup.Startup.wait_log

    def test_other_agents_files_are_acknowledged_and_deleted(self):
        for name, uuid in [(OTHER, OTHER[11:43]), (OWN, OWN[12:44])]:
            with open(os.path.join(self.logs, name), "w") as f:
                f.write(fault(uuid))
        p = self.start(self.args("--fault-duration=2s"))
        self.wait_log("acknowledged fault " + OTHER)
        deadline = time.time() + 15
        while os.path.exists(os.path.join(self.logs, OTHER)) and time.time() < deadline:
            time.sleep(0.2)
        self.assertFalse(os.path.exists(os.path.join(self.logs, OTHER)), "not deleted")
        self.wait_log("fault high-alert period ended")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 0)
        log = self.log_text()
        self.assertEqual(log.count("acknowledged fault"), 1, log)
        self.assertEqual(log.count("fault high-alert period ended"), 1, log)
        self.assertTrue(os.path.exists(os.path.join(self.logs, OWN)))
        self.assertNotIn("Couldn't unmarshall", log)


if __name__ == "__main__":
    test_startup.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
