#!/usr/bin/python3
"""qx-docpulse with the capture agent: the socket it listens on, the profiler threshold it
sends, a capture agent (the Go test peer) sending samples and a damaged stream, and the link
closed at shutdown.

Usage: test_capture_agent.py <path of qx-docpulse> <path of the capture_agent peer>
The cloud API is the recording peer (tests/peers/https_peer.py, plain HTTP), the database the
MongoDB test server (tests/peers/mongo_peer.py).
"""

import base64
import contextlib
import json
import os
import queue
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

BINARY = None
CAPTURE_AGENT = None
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")
PYTHON = "/usr/bin/python3"


ROOT_PASS = "Root-canary-7731"


def wait_for(cond, what, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError("no " + what)


class Lines:
    """The lines of a peer's output, read on a thread of their own so that every wait is
    bounded: a peer that says nothing fails the test instead of hanging it."""

    def __init__(self, f):
        self.q = queue.Queue()
        threading.Thread(target=self._read, args=(f,), daemon=True).start()

    def _read(self, f):
        for line in f:
            self.q.put(line)
        self.q.put(None)

    def next_json(self, timeout=30):
        try:
            line = self.q.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("the capture agent said nothing")
        if line is None:
            raise AssertionError("the capture agent's output ended")
        return json.loads(line)


class CaptureAgent(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        t = self.tmp.name
        self.mongo = subprocess.Popen([PYTHON, "-B", os.path.join(PEERS, "mongo_peer.py"),
                                       "--exit-on-stdin-eof", "--user", "root:" + ROOT_PASS],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
        self.mongo_port = json.loads(self.mongo.stdout.readline())["port"]
        cloud = os.path.join(t, "cloud")
        os.makedirs(cloud)
        # The credentials the agent fetches: a plain user of the test server.
        with open(os.path.join(cloud, "rules.json"), "w") as f:
            json.dump({"GET /v2/hosts/42/credentials": {
                "body_json": {"host": "127.0.0.1", "port": str(self.mongo_port), "user": "root",
                              "pass": ROOT_PASS},
                "headers": {"X-Qx-Meta-Credential-Type": "mongo"}}}, f)
        self.api = subprocess.Popen([PYTHON, os.path.join(PEERS, "https_peer.py"), "--dir", cloud,
                                     "--port-file", os.path.join(t, "api.port"), "--plain"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(t, "api.port")
        wait_for(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0, "api port")
        with open(port_file) as f:
            self.api_port = int(f.read())
        self.logs = os.path.join(t, "logs")
        os.makedirs(self.logs)
        self.run_dir = os.path.join(t, "run")

    def tearDown(self):
        self.api.kill()
        self.api.wait()
        self.mongo.stdin.close()
        self.mongo.kill()
        self.mongo.wait()
        self.mongo.stdout.close()
        self.tmp.cleanup()

    def log_text(self):
        path = os.path.join(self.logs, "qx-docpulse_42.log")
        return open(path).read() if os.path.exists(path) else ""

    def start_agent(self):
        return subprocess.Popen(
            [BINARY, "--host-id=42", "--api-token=tok",
             "--api-uri=http://127.0.0.1:%d" % self.api_port, "--aggr-uri=127.0.0.1:9",
             "--log-dir=" + self.logs, "--lock-dir=" + os.path.join(self.tmp.name, "locks"),
             "--run-dir=" + self.run_dir],
            env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "QX_CONFIG_FILE": ""},
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    @contextlib.contextmanager
    def running_agent(self):
        """The agent, killed on the way out if a test left it running."""
        agent = self.start_agent()
        try:
            yield agent
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.wait()

    def end_client_then_agent(self, client, agent, timeout=30):
        """The capture agent's side ends, then the agent on SIGTERM, cleanly."""
        client.stdin.close()
        client.wait(timeout=10)
        self.assertIsNone(agent.poll(), "the agent ended")
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(timeout=timeout), 0, self.log_text())

    def connect(self, sock):
        client = subprocess.Popen([CAPTURE_AGENT, "client", sock], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        lines = Lines(client.stdout)
        self.assertEqual(lines.next_json(), {"connected": True})
        return client, lines

    def test_samples_over_the_socket_and_shutdown(self):
        with self.running_agent() as agent:
            sock = os.path.join(self.run_dir, "qx-docpulse_42", "ipc")
            wait_for(lambda: os.path.exists(sock), "socket " + sock)
            self.assertTrue(stat.S_ISSOCK(os.lstat(sock).st_mode))
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(sock)).st_mode), 0o700)
            client, lines = self.connect(sock)
            # The profiler threshold, read once the database is connected.
            self.assertEqual(lines.next_json(),
                             {"record": {"Type": 1, "Name": "slowOpThresholdMs", "Value": "100"}})

            def command(c):
                client.stdin.write(json.dumps(c) + "\n")
                client.stdin.flush()
                return lines.next_json()

            sample = {"Query": 5, "Text": "ZGIuYy5maW5kKCk=", "Internal": {"collection": "Yw=="}}
            self.assertEqual(command({"op": "send", "samples": [sample] * 3}), {"sent": 3})
            # A second definition of the sample type: the agent drops the link, maybe before
            # the client has said that it sent the bytes.
            got = [command({"op": "raw", "hex": "03ff8100"}), lines.next_json()]
            self.assertIn({"sent": 4}, got)
            self.assertTrue(any("readerr" in g for g in got), got)
            wait_for(lambda: "error reading sample: gob:" in self.log_text(), "warning in the log")
            self.end_client_then_agent(client, agent, timeout=10)
        log = self.log_text()
        self.assertIn("Query capture mode: sniffer", log)
        self.assertIn("exiting on terminated [event:sent] [extra:clean]", log)
        self.assertFalse(os.path.exists(sock), "the socket is removed at shutdown")

    def test_a_capture_agent_connecting_and_dropping_in_a_loop(self):
        sock = os.path.join(self.run_dir, "qx-docpulse_42", "ipc")
        with self.running_agent() as agent:
            wait_for(lambda: os.path.exists(sock), "socket " + sock)
            for i in range(25):
                client, lines = self.connect(sock)
                if i % 2:
                    client.kill()  # gone without a word
                else:
                    client.stdin.close()
                client.wait(timeout=10)
                client.stdout.close()
            # The link still takes a capture agent, and its samples.
            client, lines = self.connect(sock)
            client.stdin.write(json.dumps({"op": "send", "samples": [
                {"Query": 9, "Text": "ZGIuYy5maW5kKCk="}]}) + "\n")
            client.stdin.flush()
            got = lines.next_json()
            while "record" in got:  # what the agent sends on its own
                got = lines.next_json()
            self.assertEqual(got, {"sent": 1})
            self.end_client_then_agent(client, agent)
        log = self.log_text()
        self.assertIn("exiting on terminated [event:sent] [extra:clean]", log)
        self.assertNotIn("[ERROR]", log)
        self.assertFalse(os.path.exists(sock), "the socket is removed at shutdown")

    def samples_posted(self):
        """[[query id, ...] of each POST /v2/queries/samples, with the body's length]."""
        with urllib.request.urlopen("http://127.0.0.1:%d/_peer/requests" % self.api_port) as r:
            requests = json.load(r)
        out = []
        for r in requests:
            if r["method"] == "POST" and r["path"] == "/v2/queries/samples":
                out.append(([s["query"] for s in json.loads(r["body"])], len(r["body"])))
        return out

    def test_large_samples_are_bounded_by_bytes(self):
        # Each upload takes a while, so that the samples sent meanwhile wait together.
        rules_path = os.path.join(self.tmp.name, "cloud", "rules.json")
        with open(rules_path) as f:
            rules = json.load(f)
        rules["POST /v2/queries/samples"] = {"status": 200, "delay": 3}
        with open(rules_path, "w") as f:
            json.dump(rules, f)
        request_bound = 8 << 20
        with self.running_agent() as agent:
            sock = os.path.join(self.run_dir, "qx-docpulse_42", "ipc")
            wait_for(lambda: os.path.exists(sock), "socket " + sock)
            client, lines = self.connect(sock)

            def command(c):
                client.stdin.write(json.dumps(c) + "\n")
                client.stdin.flush()
                got = lines.next_json(timeout=60)
                while "record" in got:  # what the agent sends on its own
                    got = lines.next_json(timeout=60)
                return got

            def sample(query, text_bytes):
                text = base64.b64encode(b"q" * text_bytes).decode()
                return {"Query": query, "Text": text}

            # Too large for any request: dropped and counted as for a full queue.
            self.assertEqual(command({"op": "send", "samples": [sample(1, 7 << 20)]}),
                             {"sent": 1})
            wait_for(lambda: "collectQuerySamples: cannot queue sample" in self.log_text(),
                     "drop of the sample too large for a request")
            self.assertEqual(command({"op": "send", "samples": [sample(2, 10)]}), {"sent": 1})
            wait_for(lambda: any("2" in q for q, _ in self.samples_posted()),
                     "the small sample at the cloud")
            # While that upload is held up, ten samples of 1 MiB (13 MiB in a request body).
            self.assertEqual(command({"op": "repeat", "n": 10, "sample": sample(3, 1 << 20)}),
                             {"sent": 10})
            wait_for(lambda: sum(q.count("3") for q, _ in self.samples_posted()) >= 10,
                     "the ten large samples at the cloud", timeout=90)
            self.end_client_then_agent(client, agent)
        posted = self.samples_posted()
        log = self.log_text()
        self.assertIn("collectQuerySamples: queued sample successfully after discarding 1", log)
        self.assertIn("exiting on terminated [event:sent] [extra:clean]", log)
        self.assertFalse([q for q, _ in posted if "1" in q], "the dropped sample was posted")
        self.assertEqual(sum(q.count("3") for q, _ in posted), 10, posted)
        for queries, size in posted:
            self.assertLessEqual(size, request_bound, (queries, size))
        self.assertGreaterEqual(len([q for q, _ in posted if "3" in q]), 2, posted)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CAPTURE_AGENT = sys.argv.pop(1)
    if not os.access(CAPTURE_AGENT, os.X_OK):
        print("SKIPPED: the Go capture-agent peer %s was not built (no go at configure time; "
              "scripts/install-deps.sh installs golang-go)" % CAPTURE_AGENT)
        sys.exit(77)
    unittest.main()
