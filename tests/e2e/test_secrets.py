#!/usr/bin/python3
"""Secrets canary: the database password, the api-token, a proxy password and the password of a
createUser command the server reports in progress reach no log line at any level, no fault
file and no datagram, and the cloud only where they belong (the token in the Authorization
header, nothing else anywhere).

Also: an option file that does not parse ends the agent with a FATAL line on standard error
(before the log file opens) that names the file, the line and column and the kind of fault, and
never the token the file holds; a credentials file that cannot be used is a warning naming it,
and without the cloud the reason the agent ends, never with a password it holds.

Usage: test_secrets.py <path of qx-docpulse>
Peers as in test_status.py.
"""

import base64
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_status  # noqa: E402
from test_database import ROOT_PASS, read  # noqa: E402

TOKEN = "tok-canary-4471"
PROXY_PASS = "Proxy-canary-8812"
USER_PWD = "Pwd-canary-3307"
LDAP_PASS = "Ldap-canary-5519"


def create_user_in_progress():
    """A currentOp reply: a createUser that has run for 30 s, its password in the command."""
    return {"inprog": [{
        "type": "op", "host": "db1:27017", "desc": "conn17", "connectionId": 17,
        "client": "10.0.0.5:40000", "active": True, "opid": 7, "secs_running": 30,
        "microsecs_running": {"$numberLong": "30000000"}, "op": "command", "ns": "admin.$cmd",
        "command": {"createUser": "app", "pwd": USER_PWD, "roles": [], "$db": "admin"},
        "effectiveUsers": [{"user": "root", "db": "admin"}], "numYields": 0, "locks": {},
        "waitingForLock": False}]}


def create_user_logged():
    """A server-log line of a slow createUser, its password in the command."""
    return json.dumps({
        "t": {"$date": "2024-03-01T10:00:00.000+00:00"}, "s": "I", "c": "COMMAND", "id": 51803,
        "ctx": "conn17", "msg": "Slow query",
        "attr": {"type": "command", "ns": "admin.$cmd", "appName": "app",
                 "command": {"createUser": "app", "pwd": USER_PWD, "roles": [], "$db": "admin"},
                 "numYields": 0, "reslen": 38, "locks": {}, "protocol": "op_msg",
                 "durationMillis": 130}}, separators=(",", ":"))


def sample_texts(request):
    """The texts of the query samples of a sample upload (sent in base64)."""
    if not request["path"].endswith("/queries/samples"):
        return []
    return [base64.b64decode(s["text"]).decode("latin-1")
            for s in json.loads(request["body"]) if s.get("text")]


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
                base64.b64decode(r["body_b64"]).decode("latin-1") + "".join(sample_texts(r))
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

    def test_server_secrets_stay_masked(self):
        # A secret-named server parameter on the server's command line, and a slow createUser
        # in the server's log.
        self.mongo.call("POST", "/reply", {"command": "getCmdLineOpts", "reply": {
            "argv": ["mongod", "--setParameter", "ldapQueryPassword=" + LDAP_PASS],
            "parsed": {"setParameter": {"ldapQueryPassword": LDAP_PASS}}}})
        self.mongo.call("POST", "/getlog", {"lines": [create_user_logged()]})
        self.run_agent("--enable-offhost=slow-log")

        def uploaded(path_part):
            return [r for r in self.cloud.requests() if path_part in r["path"]]
        texts = self.wait_for("the createUser sample", lambda: [
            t for r in uploaded("/queries/samples") for t in sample_texts(r)
            if "createUser" in t], timeout=120)
        variables = self.wait_for("host variables", lambda: [
            r for r in uploaded("/v2/hosts/") if "variables" in r["path"]], timeout=60)
        output = self.end()
        self.assert_nowhere([ROOT_PASS, TOKEN, USER_PWD, LDAP_PASS], output)
        self.assertIn('"pwd":"xxx"', texts[0])
        self.assertIn("ldapQueryPassword=<redacted>",
                      json.dumps(json.loads(variables[0]["body"]), ensure_ascii=False))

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


FATAL_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] (?P<msg>.*)$")


class OptionFileSyntax(unittest.TestCase):
    def test_the_fatal_line_never_quotes_the_token(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        cases = [
            ('{"log-level": "info",\n "api-token": "%s\n}' % TOKEN,
             "parse error at line 3, column 0: syntax error while parsing value - invalid "
             "string: control character U+000A (LF) must be escaped to \\u000A or \\n"),
            ('{"log-level": "info",\n "api-token": "%s' % TOKEN,
             "parse error at line 2, column 31: syntax error while parsing value - invalid "
             "string: missing closing quote"),
            ('{"api-token": %s}' % TOKEN,
             "parse error at line 1, column 16: syntax error while parsing value - invalid "
             "literal"),
        ]
        for n, (content, want) in enumerate(cases):
            path = os.path.join(tmp.name, "opts%d.json" % n)
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
            p = subprocess.run([test_status.BINARY, "--config-file=" + path],
                               env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"},
                               capture_output=True, timeout=60)
            err = p.stderr.decode("latin-1")
            self.assertEqual((p.returncode, p.stdout), (1, b""), err)
            self.assertNotIn(TOKEN, err)
            self.assertNotIn("last read", err)
            m = FATAL_LINE.match(err.rstrip("\n"))
            self.assertTrue(m, err)
            self.assertEqual(m["msg"], path + ": " + want)


class CredentialsFile(unittest.TestCase):
    def test_an_unusable_file_is_the_reason_given_without_its_secrets(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        refusing = socket.socket()  # bound, not listening: the cloud refuses at once
        refusing.bind(("127.0.0.1", 0))
        self.addCleanup(refusing.close)
        fifo = os.path.join(tmp.name, "creds.fifo")
        os.mkfifo(fifo)
        keyed = os.path.join(tmp.name, "keyed.json")
        with open(keyed, "w", encoding="utf-8") as f:
            json.dump({"127.0.0.1:27017": {"user": "u"}, ROOT_PASS: {"user": "v"}}, f)
        broken = os.path.join(tmp.name, "broken.json")
        with open(broken, "w", encoding="utf-8") as f:
            f.write('{"user": "u", "pass": "%s' % ROOT_PASS)
        cases = [
            (fifo, "read %s: not a regular file" % fifo),
            (keyed, "invalid host:port at entry 2 (expected ':')"),
            (broken, "invalid json (parse error at line 1, column %d: syntax error while parsing "
                     "value - invalid string: missing closing quote)" % (24 + len(ROOT_PASS))),
        ]
        for n, (path, reason) in enumerate(cases):
            logs = os.path.join(tmp.name, "logs%d" % n)
            os.makedirs(logs)
            p = subprocess.run(
                [test_status.BINARY, "--host-id=7", "--api-token=" + TOKEN,
                 "--api-uri=http://127.0.0.1:%d" % refusing.getsockname()[1],
                 "--aggr-uri=127.0.0.1:%d" % refusing.getsockname()[1], "--log-dir=" + logs,
                 "--lock-dir=" + os.path.join(tmp.name, "locks"), "--run-dir=" + tmp.name,
                 "--fetch-config=false", "--credentials-file=" + path],
                env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "QX_CONFIG_FILE": ""},
                capture_output=True, timeout=60)
            log = "".join(read(os.path.join(logs, name)) for name in os.listdir(logs))
            out = log + p.stdout.decode("latin-1") + p.stderr.decode("latin-1")
            self.assertEqual(p.returncode, 2, out)
            want = "cannot use the credentials file %s: %s" % (path, reason)
            self.assertRegex(log, r"\[WARN\] pid\[\d+\] " + re.escape(want) + "\n")
            self.assertRegex(log, r"\[FATAL\] pid\[\d+\] cannot connect to db @ \{:\*\*\*@:/\} "
                                  r"\+ \{\} : " + re.escape(want) + "\n")
            self.assertNotIn(ROOT_PASS, out)


if __name__ == "__main__":
    test_status.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
