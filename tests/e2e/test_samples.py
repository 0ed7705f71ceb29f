#!/usr/bin/python3
"""qx-docpulse's sample path end to end: query samples written by the capture agent (the Go
test peer) over the socket are explained on the MongoDB test server and reach the cloud's
sample upload with their plans.

Usage: test_samples.py <path of qx-docpulse> <path of the capture_agent peer>
"""

import base64
import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))

import test_capture_agent as base  # noqa: E402
from bson import BSON  # noqa: E402


def b64(b):
    return base64.b64encode(b).decode()


class Samples(unittest.TestCase):
    setUp = base.CaptureAgent.setUp
    tearDown = base.CaptureAgent.tearDown
    log_text = base.CaptureAgent.log_text

    def uploads(self):
        path = os.path.join(self.tmp.name, "cloud", "requests.jsonl")
        if not os.path.exists(path):
            return []
        out = []
        with open(path) as f:
            for line in f:
                if not line.endswith("\n"):
                    break  # still being written
                r = json.loads(line)
                if r["method"] == "POST" and r["path"].endswith("/queries/samples"):
                    out.extend(json.loads(r["body"]))
        return out

    def test_samples_are_explained_and_uploaded_with_plans(self):
        agent = subprocess.Popen(
            [base.BINARY, "--host-id=42", "--api-token=tok",
             "--api-uri=http://127.0.0.1:%d" % self.api_port, "--aggr-uri=127.0.0.1:9",
             "--log-dir=" + self.logs, "--lock-dir=" + os.path.join(self.tmp.name, "locks"),
             "--run-dir=" + self.run_dir],
            env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "QX_CONFIG_FILE": ""},
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            sock = os.path.join(self.run_dir, "qx-docpulse_42", "ipc")
            base.wait_for(lambda: os.path.exists(sock), "socket " + sock)
            client = subprocess.Popen([base.CAPTURE_AGENT, "client", sock],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            lines = base.Lines(client.stdout)
            self.assertEqual(lines.next_json(), {"connected": True})
            # The threshold comes once the database is connected: explaining is decided then.
            self.assertIn("record", lines.next_json())
            raw = BSON.encode({"find": "products", "filter": {"data": {"$gt": 0.5}}})
            samples = [{"Query": q, "Database": "integration",
                        "Text": b64(b'{"find": "products", "filter": {"data": {"$gt": 0.5}}}'),
                        "Internal": {"collection": b64(b"products"), "bson": b64(raw)}}
                       for q in (11, 12)]
            # One not worth explaining: its database name holds a dot.
            samples.append({"Query": 13, "Database": "my.db", "Text": b64(b"db.c.find()"),
                            "Internal": {"collection": b64(b"c")}})
            client.stdin.write(json.dumps({"op": "send", "samples": samples}) + "\n")
            client.stdin.flush()
            self.assertEqual(lines.next_json(), {"sent": 3})
            base.wait_for(lambda: len(self.uploads()) >= 3, "3 uploaded samples")
            client.stdin.close()
            client.wait(timeout=10)
            agent.send_signal(signal.SIGTERM)
            self.assertEqual(agent.wait(timeout=30), 0)
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.wait()
        by_query = {s["query"]: s for s in self.uploads()}
        for q in ("11", "12"):
            plan = by_query[q].get("plan")
            self.assertIsInstance(plan, str, by_query[q])  # the plan's JSON as text
            plan = json.loads(plan)
            self.assertEqual(plan["Explain"]["stage"], "COLLSCAN")
            self.assertEqual(plan["ExplainType"], "mongo/json/0")
            self.assertEqual(plan["Internal"]["namespace"], "integration.products")
        self.assertNotIn("plan", by_query["13"])
        self.assertIn("exiting on terminated [event:sent] [extra:clean]", self.log_text())


if __name__ == "__main__":
    base.BINARY = sys.argv.pop(1)
    base.CAPTURE_AGENT = sys.argv.pop(1)
    if not os.access(base.CAPTURE_AGENT, os.X_OK):
        print("SKIPPED: the Go capture-agent peer %s was not built" % base.CAPTURE_AGENT)
        sys.exit(77)
    unittest.main()
