#!/usr/bin/python3
"""qx-docpulse against the MongoDB test server: the database half of the start-up as a process.

Usage: test_database.py <path of qx-docpulse>
The MongoDB server is tests/peers/mongo_peer.py, the cloud API the recording peer
(tests/peers/https_peer.py, plain HTTP), the aggregator the UDP listener; all on loopback.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

BINARY = None
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")
PYTHON = "/usr/bin/python3"
ROOT_PASS = "Root-canary-5521"
HOST = 42


def read(path):
    with open(path) as f:
        return f.read()


class _Appended:
    """What has been decoded of one appended file: its identity, the bytes taken, the records."""

    def __init__(self, identity):
        self.identity = identity
        self.offset = 0
        self.records = []


_APPENDED = {}


def written_records(path):
    """The decoded JSON lines of a file another process appends to, up to its last complete
    line ([] while there is no file). A test polls these many times a second: each line is
    decoded once, and a poll reads only what was appended since the one before."""
    try:
        f = open(path, "rb")
    except FileNotFoundError:
        return []
    with f:
        st = os.fstat(f.fileno())
        seen = _APPENDED.get(path)
        identity = (st.st_dev, st.st_ino)
        if seen is None or seen.identity != identity or st.st_size < seen.offset:
            seen = _APPENDED[path] = _Appended(identity)
        f.seek(seen.offset)
        data = f.read()
    end = data.rfind(b"\n") + 1
    seen.records.extend(json.loads(line) for line in data[:end].splitlines())
    seen.offset += end
    return list(seen.records)


def write_rules(cloud_dir, rules):
    """Replaces the cloud peer's rules at once (it reads them at every request): a request
    never meets a file half written."""
    path = os.path.join(cloud_dir, "rules.json")
    with open(path + ".tmp", "w") as f:
        json.dump(rules, f)
    os.replace(path + ".tmp", path)


def complete_seconds(by_second, stopped):
    """`by_second` ({second: ...} of one stream of datagrams at the aggregator) without the
    seconds that may still be arriving: a second's points come in several datagrams, so it is
    complete once a datagram of a later second has arrived, or once the agent has stopped."""
    if stopped or not by_second:
        return dict(by_second)
    newest = max(by_second)
    return {s: v for s, v in by_second.items() if s != newest}


def wait_for_file(path, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return
        time.sleep(0.05)
    raise AssertionError("no " + path)


class Mongo:
    """The test server, with one root user."""

    def __init__(self):
        self.proc = subprocess.Popen([PYTHON, "-B", os.path.join(PEERS, "mongo_peer.py"),
                                      "--exit-on-stdin-eof", "--user", "root:" + ROOT_PASS],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        ready = json.loads(self.proc.stdout.readline())
        self.port, self.control = ready["port"], ready["control"]

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control, path), data=data,
                                     method=method, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            text = r.read()
            return json.loads(text) if text else None

    def stop(self):
        self.proc.stdin.close()
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class Cloud:
    def __init__(self, tmp):
        self.dir = os.path.join(tmp, "cloud")
        os.makedirs(self.dir)
        self.api = subprocess.Popen([PYTHON, os.path.join(PEERS, "https_peer.py"), "--dir", self.dir,
                                     "--port-file", os.path.join(tmp, "api.port"), "--plain"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.udp = subprocess.Popen([PYTHON, os.path.join(PEERS, "udp_listener.py"),
                                     "--port-file", os.path.join(tmp, "udp.port"),
                                     "--out", os.path.join(tmp, "udp.jsonl")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_file(os.path.join(tmp, "api.port"))
        wait_for_file(os.path.join(tmp, "udp.port"))
        self.port = int(read(os.path.join(tmp, "api.port")))
        self.udp_port = int(read(os.path.join(tmp, "udp.port")))

    def rules(self, rules):
        write_rules(self.dir, rules)

    def requests(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/_peer/requests" % self.port,
                                    timeout=60) as r:
            return json.load(r)

    def stop(self):
        for p in (self.api, self.udp):
            p.kill()
            p.wait()


class ConnectedAgent(unittest.TestCase):
    """Base of the collectors' tests: the MongoDB test server, the recording cloud, a
    credentials file for the server's root user, and the agent process they start (killed if
    still running at the end)."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.mongo = Mongo()
        self.cloud = Cloud(self.tmp.name)
        self.logs = os.path.join(self.tmp.name, "logs")
        os.makedirs(self.logs)
        self.creds = os.path.join(self.tmp.name, "creds.json")
        with open(self.creds, "w") as f:
            json.dump({"host": "127.0.0.1", "port": str(self.mongo.port), "user": "root",
                       "pass": ROOT_PASS, "root": "false", "timeoutFast": "true"}, f)
        self.udp = os.path.join(self.tmp.name, "udp.jsonl")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.cloud.stop()
        self.mongo.stop()
        self.tmp.cleanup()

    HOST = 42  # the agent's host id, which names its log file

    def binary(self):
        """The agent under test: the BINARY of the nearest test module that set one."""
        for cls in type(self).__mro__:
            b = getattr(sys.modules.get(cls.__module__), "BINARY", None)
            if b:
                return b
        raise AssertionError("no agent binary given")

    def agent_args(self, *extra):
        return ["--host-id=%d" % self.HOST, "--api-token=tok-secret-123",
                "--api-uri=http://127.0.0.1:%d" % self.cloud.port,
                "--aggr-uri=127.0.0.1:%d" % self.cloud.udp_port,
                "--log-dir=" + self.logs, "--lock-dir=" + os.path.join(self.tmp.name, "locks"),
                "--run-dir=" + self.tmp.name, "--fetch-config=false",
                "--credentials-file=" + self.creds] + list(extra)

    def start(self, *extra):
        self.proc = subprocess.Popen([self.binary()] + self.agent_args(*extra),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent",
                                          "QX_CONFIG_FILE": ""})

    def stopped(self):
        """Whether the agent has ended (everything it sent has been sent)."""
        return self.proc is not None and self.proc.poll() is not None

    def log_text(self):
        path = os.path.join(self.logs, "qx-docpulse_%d.log" % self.HOST)
        return read(path) if os.path.exists(path) else ""

    def wait_for(self, what, cond, timeout=45):
        """Waits until `cond()` gives something true and returns it; fails when the agent
        ends first or nothing comes within `timeout` seconds."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = cond()
            if got:
                return got
            if self.proc.poll() is not None:
                self.fail("the agent ended (%s) before %s:\n%s" % (self.proc.returncode, what,
                                                                   self.log_text()))
            time.sleep(0.2)
        self.fail("no %s:\n%s" % (what, self.log_text()))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=20), 0, self.log_text())

    def digests(self):
        """[(id, digest)] of every PUT /v2/queries that carried digests, in order (ids as text;
        the field names in any case)."""
        out = []
        for r in self.cloud.requests():
            if r["method"] == "PUT" and r["path"] == "/v2/queries":
                for q in json.loads(r["body"]):
                    low = {k.lower(): v for k, v in q.items()}
                    if low.get("digest"):
                        out.append((str(low["id"]), low["digest"]))
        return out

    def events(self, type_=None):
        """The events posted to the cloud, of one type when given."""
        out = []
        for r in self.cloud.requests():
            if r["method"] == "POST" and r["path"] == "/v2/events":
                e = json.loads(r["body"])
                if type_ is None or e["type"] == type_:
                    out.append(e)
        return out


class Database(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.mongo = Mongo()
        self.cloud = Cloud(self.tmp.name)
        self.logs = os.path.join(self.tmp.name, "logs")
        os.makedirs(self.logs)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stderr.close()
        self.cloud.stop()
        self.mongo.stop()
        self.tmp.cleanup()

    def args(self, *extra):
        return ["--host-id=%d" % HOST, "--api-token=tok-secret-123",
                "--api-uri=http://127.0.0.1:%d" % self.cloud.port,
                "--aggr-uri=127.0.0.1:%d" % self.cloud.udp_port,
                "--log-dir=" + self.logs, "--lock-dir=" + os.path.join(self.tmp.name, "locks"),
                "--run-dir=" + self.tmp.name] + list(extra)

    def env(self):
        return {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "QX_CONFIG_FILE": ""}

    def start(self, args):
        p = subprocess.Popen([BINARY] + args, env=self.env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def log_text(self):
        path = os.path.join(self.logs, "qx-docpulse_%d.log" % HOST)
        return read(path) if os.path.exists(path) else ""

    def poll(self, cond, timeout):
        """What `cond()` gives once it is something true; None after `timeout` seconds."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = cond()
            if got:
                return got
            time.sleep(0.1)
        return None

    def wait_log(self, text, timeout=30):
        if not self.poll(lambda: text in self.log_text(), timeout):
            self.fail("no %r in the log:\n%s" % (text, self.log_text()))

    def wait_requests(self, method, path, timeout=30):
        """The cloud's requests `method path`, once there is one: the log line before a request
        is written before it is sent."""
        got = self.poll(lambda: [r for r in self.cloud.requests()
                                 if r["method"] == method and r["path"] == path], timeout)
        if not got:
            self.fail("no %s %s reached the cloud:\n%s" % (method, path, self.log_text()))
        return got

    def stop_within(self, p):
        """Stops the agent with SIGTERM. The agent bounds its own shutdown: past the bound its
        final line says "[event:timeout]" instead of the clean one, so the test checks that
        line rather than timing the exit on a machine that may be loaded."""
        p.send_signal(signal.SIGTERM)
        rc = p.wait(timeout=60)
        self.assertEqual(rc, 0)
        self.assertIn("exiting on terminated [event:sent] [extra:clean]", self.log_text())

    def root_creds(self):
        return {"host": "127.0.0.1", "port": str(self.mongo.port), "user": "root",
                "pass": ROOT_PASS, "root": "true"}

    def test_root_credentials_from_the_cloud(self):
        self.cloud.rules({
            "GET /v2/hosts/42/credentials": {"body_json": self.root_creds(),
                                             "headers": {"X-Qx-Meta-Credential-Type": "mongo"}},
            "PUT /v2/hosts/42/cluster": {"body_json": {"cluster": 100}},
        })
        p = self.start(self.args("--log-level=7"))
        self.wait_log("Mongo Role  mongod")
        self.wait_log("MongoDB version 6.0.11")
        self.stop_within(p)
        log = self.log_text()
        for line in ["received admin credentials, setting up a monitoring user.",
                     "privileges: privileges.AuthInfoData{AuthUsers: []*privileges.AuthUsersData{"
                     "&privileges.AuthUsersData{User: \"pellucor\", Db: \"admin\"}}",
                     "privileges: {1 {[{pellucor admin}] [{clusterMonitor admin} {readAnyDatabase admin}]}} err: <nil>",
                     "Connected to a mongod. Max wire version 17  ,role  mongod",
                     "no replica set (standalone)",
                     "credentials sources: [api] mongo (host,pass,port,root,user)"]:
            self.assertIn(line, log)
        self.assertRegex(log, r"authenticated with creds pellucor:\*\*\*\*@127\.0\.0\.1:%d/admin" % self.mongo.port)
        self.assertIn("exiting on terminated [event:sent] [extra:clean]", log)

        reqs = self.cloud.requests()
        stored = [r for r in reqs if r["method"] == "PUT" and r["path"] == "/v2/hosts/42/credentials"]
        self.assertEqual(len(stored), 1)
        self.assertEqual(stored[0]["query"], "type=mongo")
        creds = json.loads(stored[0]["body"])
        self.assertEqual(creds["user"], "pellucor")
        self.assertRegex(creds["pass"], r"^[A-Za-z0-9_-]{16}$")
        cluster = [json.loads(r["body"]) for r in reqs if r["path"] == "/v2/hosts/42/cluster"]
        self.assertEqual(cluster, [{"name": ""}])
        config = [json.loads(r["body"]) for r in reqs if r["path"] == "/v2/hosts/42/config"]
        self.assertEqual(config, [{"role": "mongod"}])
        asserts = [json.loads(r["body"])[0] for r in reqs if r["path"] == "/v2/asserts/asserts"]
        self.assertIn("Connected to the database successfully.", [a["message"] for a in asserts])
        users = {u["user"]: u for u in self.mongo.call("GET", "/users")}
        self.assertEqual(sorted(r["role"] for r in users["pellucor"]["roles"]),
                         ["clusterMonitor", "readAnyDatabase"])
        # The secrets canary: no log line at the most verbose level, no other request.
        for secret in (ROOT_PASS, creds["pass"]):
            self.assertNotIn(secret, log)
            for r in reqs:
                if r is stored[0] or (r["path"] == "/v2/hosts/42/credentials" and r["method"] == "GET"):
                    continue
                self.assertNotIn(secret, r["body"] + r["query"], r["path"])

    def test_a_fifo_at_the_credentials_file_is_refused_at_once(self):
        # Nothing ever writes to it; the cloud's credentials serve instead.
        fifo = os.path.join(self.tmp.name, "creds.fifo")
        os.mkfifo(fifo)
        self.cloud.rules({"GET /v2/hosts/42/credentials": {
            "body_json": dict(self.root_creds(), root="false"),
            "headers": {"X-Qx-Meta-Credential-Type": "mongo"}}})
        p = self.start(self.args("--credentials-file=" + fifo))
        self.wait_log("credentials sources: [file] read %s: not a regular file, "
                      "[api] mongo (host,pass,port,root,user)" % fifo)
        self.wait_log("MongoDB version 6.0.11")
        self.stop_within(p)

    def test_without_fetch_config_an_unreachable_server_exits_2(self):
        creds = os.path.join(self.tmp.name, "creds.json")
        with open(creds, "w") as f:
            json.dump(dict(self.root_creds(), root="false", timeoutFast="true"), f)
        self.mongo.call("POST", "/fault", {"kind": "refuse"})
        p = subprocess.run([BINARY] + self.args("--fetch-config=false", "--log-type=stderr",
                                                "--log-level=7", "--credentials-file=" + creds),
                           env=self.env(), capture_output=True, timeout=60)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 2, err)
        self.assertRegex(err, r"\[FATAL\] pid\[\d+\] cannot connect to db @ \{root:\*\*\*\*@127\.0\.0\.1:%d/\} "
                              r"\+ \{\} : .*no reachable servers" % self.mongo.port)
        self.assertNotIn(ROOT_PASS, err)
        self.assertNotIn(ROOT_PASS, p.stdout.decode())

    def test_without_fetch_config_a_failed_connection_check_exits_2(self):
        creds = os.path.join(self.tmp.name, "creds.json")
        with open(creds, "w") as f:
            json.dump(dict(self.root_creds(), root="false", timeoutFast="true"), f)
        self.mongo.call("POST", "/fault", {"kind": "error", "command": "getCmdLineOpts",
                                           "error": {"code": 13, "codeName": "Unauthorized",
                                                     "errmsg": "not authorized on admin"}})
        p = subprocess.run([BINARY] + self.args("--fetch-config=false", "--log-type=stderr",
                                                "--credentials-file=" + creds),
                           env=self.env(), capture_output=True, timeout=60)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 2, err)
        self.assertRegex(err, r"\[WARN\] pid\[\d+\] Connection err: \(Unauthorized\) not "
                              r"authorized on admin\n")
        self.assertRegex(err, r"\[FATAL\] pid\[\d+\] cannot connect to db @ \{root:\*\*\*\*@"
                              r"127\.0\.0\.1:%d/\S*\} \+ \{\} : \(Unauthorized\) not authorized "
                              r"on admin" % self.mongo.port)
        self.assertNotIn("Mongo Role", err)
        self.assertNotIn(ROOT_PASS, err)

    def test_retries_stop_at_once_on_shutdown(self):
        self.cloud.rules({"GET /v2/hosts/42/credentials": {"status": 500}})
        p = self.start(self.args())
        self.wait_log("ConnectToDB: HTTP 500 can't get credentials:")
        self.stop_within(p)
        self.assertIn("exiting on terminated [event:sent] [extra:clean]", self.log_text())
        gets = [r for r in self.cloud.requests() if r["path"] == "/v2/hosts/42/credentials"]
        self.assertEqual(len(gets), 1)  # the second would have waited 5 s

    def test_dry_run_writes_nothing(self):
        self.cloud.rules({"GET /v2/hosts/42/credentials": {"body_json": dict(self.root_creds(), root="false")}})
        p = self.start(self.args("--dry-run", "--log-level=7"))
        self.wait_log("Mongo Role  mongod")
        self.wait_log("MongoDB version 6.0.11")
        self.stop_within(p)
        methods = {r["method"] for r in self.cloud.requests()}
        self.assertEqual(methods, {"GET"}, self.cloud.requests())
        # The database password reaches no log line, at the most verbose level either.
        self.assertIn("authenticated with creds root:****@", self.log_text())
        self.assertNotIn(ROOT_PASS, self.log_text())


    def test_host_variables_reach_the_cloud_with_secrets_masked(self):
        self.cloud.rules({"GET /v2/hosts/42/credentials": {"body_json": dict(self.root_creds(), root="false")}})
        self.mongo.call("POST", "/reply", {"command": "getCmdLineOpts", "times": 0, "reply": {
            "argv": ["mongod", "--sslPEMKeyPassword=canary-7f3a"],
            "parsed": {"net": {"port": 27017, "tls": {"certificateKeyFilePassword": "canary-7f3a"}}},
            "ok": 1}})
        p = self.start(self.args())
        self.wait_requests("PUT", "/v2/hosts/42/variables")
        self.stop_within(p)
        puts = [r for r in self.cloud.requests()
                if r["method"] == "PUT" and r["path"] == "/v2/hosts/42/variables"]
        self.assertEqual(len(puts), 1)
        self.assertNotIn("canary-7f3a", puts[0]["body"])
        sent = json.loads(puts[0]["body"])
        self.assertEqual(sent["version"], "6.0.11")
        self.assertEqual(sent["opts_cmdline_1"], "--sslPEMKeyPassword=<redacted>")
        self.assertEqual(sent["opts_parsed_net_tls_certificateKeyFilePassword"], "<redacted>")
        self.assertEqual(sent["opts_parsed_net_port"], "27017")
        self.assertEqual(sent["profiler_slow_query_ms"], "100")
        self.assertNotIn("canary-7f3a", self.log_text())

if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
