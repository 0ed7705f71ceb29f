#!/usr/bin/python3
"""Secrets canary: the database password, the api-token, a proxy password and the password of a
createUser command the server reports in progress reach no log line at any level, no fault
file and no datagram, and the cloud only where they belong (the token in the Authorization
header, nothing else anywhere).

Usage: test_secrets.py <path of qx-docpulse>
Peers as in test_status.py.
"""

import base64
import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_status  # noqa: E402
from test_database import ROOT_PASS, read  # noqa: E402

TOKEN = "tok-canary-4471"
PROXY_PASS = "Proxy-canary-8812"
USER_PWD = "Pwd-canary-3307"


def create_user_in_progress():
    """A currentOp reply: a createUser that has run for 30 s, its password in the command."""
    return {"inprog": [{
        "type": "op", "host": "db1:27017", "desc": "conn17", "connectionId": 17,
        "client": "10.0.0.5:40000", "active": True, "opid": 7, "secs_running": 30,
        "microsecs_running": {"$numberLong": "30000000"}, "op": "command", "ns": "admin.$cmd",
        "command": {"createUser": "app", "pwd": USER_PWD, "roles": [], "$db": "admin"},
        "effectiveUsers": [{"user": "root", "db": "admin"}], "numYields": 0, "locks": {},
        "waitingForLock": False}]}


class Secrets(test_status.StatusAgent):
    def run_agent(self, *extra):
        args = ["--host-id=%d" % test_status.HOST, "--api-token=" + TOKEN,
                "--api-uri=http://127.0.0.1:%d" % self.cloud.port,
                "--aggr-uri=127.0.0.1:%d" % self.cloud.udp_port,
                "--log-dir=" + self.logs, "--lock-dir=" + os.path.join(self.tmp.name, "locks"),
                "--run-dir=" + self.tmp.name, "--fetch-config=false", "--log-level=6",
                "--credentials-file=" + self.creds] + list(extra)
        self.proc = subprocess.Popen([test_status.BINARY] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT,
                                     env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent",
                                          "QX_CONFIG_FILE": ""})

    def end(self):
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=30)
        self.assertEqual(self.proc.returncode, 0, self.log_text())
        return out.decode("latin-1")

    def assert_nowhere(self, secrets, output):
        logs = "".join(read(os.path.join(self.logs, n)) for n in os.listdir(self.logs))
        self.assertIn("[DEBUG]", logs)  # the lowest level was on
        for s in secrets:
            self.assertNotIn(s, logs)
            self.assertNotIn(s, output)
            self.assertNotIn(s, read(self.udp) if os.path.exists(self.udp) else "")
        requests = self.cloud.requests()
        self.assertTrue(requests)
        for r in requests:
            headers = [(k, v) for k, v in r["headers"] if k.lower() != "authorization"]
            auth = [v for k, v in r["headers"] if k.lower() == "authorization"]
            self.assertEqual(auth, ["Bearer " + TOKEN], r["path"])
            where = json.dumps([r["path"], r["query"], headers]) + r["body"] + \
                base64.b64decode(r["body_b64"]).decode("latin-1")
            for s in secrets:
                self.assertNotIn(s, where, r["path"])

    def test_no_secret_leaves_where_it_belongs(self):
        self.mongo.call("POST", "/reply", {"command": "currentOp",
                                           "reply": create_user_in_progress()})
        self.run_agent("--long-running-event-threshold=1s")
        self.wait_samples(3)
        self.wait_for("the long-running event", lambda: [
            e for e in self.events() if e["type"] == "Long Running Query"])
        self.wait_for("host variables", lambda: any(
            r["path"].startswith("/v2/hosts/") and "variables" in r["path"]
            for r in self.cloud.requests()) or None, timeout=60)
        output = self.end()
        self.assert_nowhere([ROOT_PASS, TOKEN, USER_PWD], output)

    def test_a_proxy_password_is_never_shown(self):
        # A proxy that refuses: every cloud call fails with a transport error naming it.
        self.run_agent("--proxy-uri=socks5://canary:%s@127.0.0.1:9" % PROXY_PASS)
        self.wait_samples(2)
        self.wait_for("a failed cloud call", lambda: "127.0.0.1:9" in self.log_text())
        output = self.end()
        logs = self.log_text()
        for s in (PROXY_PASS, ROOT_PASS, TOKEN):
            self.assertNotIn(s, logs)
            self.assertNotIn(s, output)


if __name__ == "__main__":
    test_status.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
