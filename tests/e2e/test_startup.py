#!/usr/bin/python3
"""qx-docpulse as a process: start-up exits, the log file, the cloud and aggregator traffic of a
running agent, the instance lock and the shutdown on a signal.

Usage: test_startup.py <path of qx-docpulse>
The cloud API is the recording peer (tests/peers/https_peer.py, plain HTTP here), the
aggregator the UDP listener (tests/peers/udp_listener.py); both on loopback.
"""

import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

BINARY = None
# A library whose constructor sends the process a hangup and a real-time signal.
HANGUP_EARLY = None
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")
PYTHON = "/usr/bin/python3"


def read(path):
    with open(path) as f:
        return f.read()


def wait_for_file(path, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return
        time.sleep(0.05)
    raise AssertionError("no " + path)


class Peers:
    def __init__(self, tmp):
        self.dir = os.path.join(tmp, "peer")
        os.makedirs(self.dir)
        self.api = subprocess.Popen([PYTHON, os.path.join(PEERS, "https_peer.py"), "--dir", self.dir,
                                     "--port-file", os.path.join(tmp, "api.port"), "--plain"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.udp_out = os.path.join(tmp, "udp.jsonl")
        self.udp = subprocess.Popen([PYTHON, os.path.join(PEERS, "udp_listener.py"),
                                     "--port-file", os.path.join(tmp, "udp.port"), "--out", self.udp_out],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_file(os.path.join(tmp, "api.port"))
        wait_for_file(os.path.join(tmp, "udp.port"))
        self.api_port = int(read(os.path.join(tmp, "api.port")))
        self.udp_port = int(read(os.path.join(tmp, "udp.port")))

    def rules(self, rules):
        # Replaced at once: the peer reads the file at every request.
        path = os.path.join(self.dir, "rules.json")
        with open(path + ".tmp", "w") as f:
            json.dump(rules, f)
        os.replace(path + ".tmp", path)

    def requests(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/_peer/requests" % self.api_port,
                                    timeout=60) as r:
            return json.load(r)

    def datagrams(self):
        if not os.path.exists(self.udp_out):
            return []
        with open(self.udp_out) as f:
            # A last line still being written waits for the next read.
            return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]

    def stop(self):
        for p in (self.api, self.udp):
            p.kill()
            p.wait()


class Startup(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.peers = Peers(self.tmp.name)
        self.logs = os.path.join(self.tmp.name, "logs")
        os.makedirs(self.logs)  # the agent does not create its log directory
        self.locks = os.path.join(self.tmp.name, "locks")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.peers.stop()
        self.tmp.cleanup()

    def args(self, *extra, host=42):
        return ["--host-id=%d" % host, "--api-token=tok-secret-123",
                "--api-uri=http://127.0.0.1:%d" % self.peers.api_port,
                "--aggr-uri=127.0.0.1:%d" % self.peers.udp_port,
                "--log-dir=" + self.logs, "--lock-dir=" + self.locks,
                "--run-dir=" + self.tmp.name] + list(extra)

    def env(self, **extra):
        e = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "QX_CONFIG_FILE": ""}
        e.update(extra)
        return e

    def run_to_end(self, args, env=None, timeout=30):
        p = subprocess.run([BINARY] + args, env=env or self.env(), capture_output=True, timeout=timeout)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def start(self, args, env=None, preexec_fn=None):
        p = subprocess.Popen([BINARY] + args, env=env or self.env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.procs.append(p)
        return p

    def log_text(self, host=42):
        path = os.path.join(self.logs, "qx-docpulse_%d.log" % host)
        return read(path) if os.path.exists(path) else ""

    def wait_log(self, text, host=42, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log_text(host):
                return
            time.sleep(0.1)
        self.fail("no %r in the log:\n%s" % (text, self.log_text(host)))

    def agent_seconds(self):
        """The seconds of the agent's own metrics (with the count point) at the aggregator."""
        seconds = set()
        for d in self.peers.datagrams():
            if d["form"] != "packed":
                continue
            names = {pt["name"] for pt in d["points"]}
            if "agents.qx_docpulse.dropped_ticks" in names or "agents.qx_docpulse.api.total.req_count" in names:
                seconds.add(d["ts"])
        return seconds

    def wait_datagrams(self, what, cond, timeout=45):
        deadline = time.time() + timeout
        while not cond():
            if time.time() > deadline:
                self.fail("no %s at the aggregator within %d s:\n%s" % (what, timeout,
                                                                       self.log_text()))
            time.sleep(0.1)

    def wait_output(self, proc, text, timeout=30):
        """Waits for `text` on the standard error of `proc` (read on a thread of its own, so
        that the wait stays bounded however little the process writes)."""
        seen = threading.Event()

        def read():
            for line in proc.stderr:
                if text.encode() in line:
                    seen.set()
        threading.Thread(target=read, daemon=True).start()
        if not seen.wait(timeout):
            self.fail("no %r from pid %d" % (text, proc.pid))

    def test_exit_codes_and_lines(self):
        cases = [
            (["--host-id=42", "--log-type=stderr"], 3, "api-token flag required."),
            (self.args("--log-type=stderr", "--fetch-config=false", "--proxy-uri=ftp://x:1"), 4,
             "bad proxy:"),
            (self.args("--log-type=stderr", "--fetch-config=false", "--max-query-slots=0"), 1,
             "invalid value 0 for flag -max-query-slots: must be at least 1"),
            (self.args("--log-type=stderr", "--fetch-config=false", "--query-whitelist-pattern=(a"),
             1, "Invalid whitelist pattern: error parsing regexp: missing closing \\): `\\(a`"),
        ]
        # A token that would add header lines to every request is refused like a missing one.
        for token in ["tok\r\nX-Injected: yes", "tok\nX-Injected: yes", "tok\x7f", "tok\tabc"]:
            cases.append((["--host-id=42", "--log-type=stderr", "--api-token=" + token], 3,
                           "api-token holds a control character; refused."))
        for args, code, line in cases:
            rc, out, err = self.run_to_end(args)
            self.assertEqual(rc, code, (args, err))
            self.assertRegex(err, r"\[FATAL\] pid\[\d+\] " + line, args)
            self.assertNotIn("tok-secret-123", err)
            self.assertNotIn("X-Injected", err)
        # The configuration cannot be fetched from the cloud.
        self.peers.rules({"GET /v2/hosts/42/agents/qx-docpulse/config": {"status": 500}})
        rc, _, err = self.run_to_end(self.args("--log-type=stderr"))
        self.assertEqual(rc, 7, err)
        self.assertRegex(err, r"\[FATAL\] pid\[\d+\] failed to get config from the API:")

    def test_running_agent_reports_and_stops_on_signals(self):
        for sig, name in [(signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated")]:
            with self.subTest(signal=name):
                self.peers.rules({})
                p = self.start(self.args("--dyn-sample-text", "--tag-denylist=db,origin",
                                         "--sample-text-whitelist=123,0123456789abcdef"))
                # This run's own lines: the log file holds the previous run's as well.
                self.wait_log("pid[%d] checkin OK" % p.pid)
                self.wait_log("pid[%d] Using aggregator URI" % p.pid)
                # A few seconds of metrics: two more seconds than before this run.
                before = len(self.agent_seconds())
                self.wait_datagrams("two seconds of the agent's own metrics",
                                    lambda: len(self.agent_seconds()) >= before + 2)
                p.send_signal(sig)
                # The agent bounds its own shutdown: past the bound its final line says
                # "[event:timeout]" instead of the clean one checked below.
                rc = p.wait(timeout=60)
                self.assertEqual(rc, 0)
                log = self.log_text()
                self.assertIn("qx-docpulse version 1.8.438 on host 42 starting (binding ), sending to "
                              "[127.0.0.1:%d] and http://127.0.0.1:%d" % (self.peers.udp_port,
                                                                          self.peers.api_port), log)
                start = log.index("starting (binding")
                self.assertGreater(log.index("RT signals unsupported; ignoring dyn-sample-text"), start)
                self.assertIn("qx-docpulse version 1.8.438 exiting on %s [event:sent] [extra:clean]" % name, log)
                self.assertNotIn("tok-secret-123", log)
                for line in ["Disabling 'db' query tag metrics", "Disabling 'origin' query tags metrics",
                             "Ignoring sample-text-whitelist due to error:"]:
                    self.assertIn(line, log)
                self.assertNotIn("Disabling 'user'", log)

        reqs = self.peers.requests()
        paths = [(r["method"], r["path"]) for r in reqs]
        self.assertIn(("POST", "/v2/hosts/42/agents/qx-docpulse/checkin"), paths)
        events = [json.loads(r["body"]) for r in reqs if r["path"] == "/v2/events"]
        types = [e["type"] for e in events]
        self.assertEqual(types.count("Agent Startup"), 2, types)
        self.assertEqual(types.count("Agent Shutdown"), 2, types)
        shutdown = [e for e in events if e["type"] == "Agent Shutdown"]
        self.assertEqual(shutdown[0]["message"], "qx-docpulse 1.8.438 stopped: signal received (interrupt)")
        for e in events:
            self.assertRegex(e["uuid"], r"^[0-9a-f]{32}$")
            self.assertEqual(e["group"], "system")
        report = [json.loads(r["body"]) for r in reqs
                  if r["method"] == "PUT" and r["path"] == "/v2/hosts/42/agents/qx-docpulse/config/current"]
        self.assertTrue(report)
        self.assertEqual(report[0]["Elems"]["api-token"]["value"], "<sensitive>")
        for r in reqs:
            self.assertNotIn("tok-secret-123", r["body"])

        # The agent's own metrics every second, with the count point.
        for d in self.peers.datagrams():
            if d["form"] == "packed":
                self.assertEqual(d["host"], 42)
        seconds = self.agent_seconds()
        self.assertGreaterEqual(len(seconds), 3, seconds)

    def test_unused_signals_end_nothing(self):
        # A hangup while the agent starts (its configuration is still on its way from the
        # cloud), two user signals and another hangup while it runs: each is ignored, with a line
        # naming it (a second hangup within the minute only counts), and SIGTERM still stops
        # the agent cleanly.
        config = "/v2/hosts/42/agents/qx-docpulse/config"
        self.peers.rules({"GET " + config: {"delay": 2}})
        p = self.start(self.args())
        deadline = time.time() + 30
        while not any(r["path"] == config for r in self.peers.requests()):
            self.assertLess(time.time(), deadline, "no configuration request")
            if p.poll() is not None:
                self.fail("the agent ended: " + p.stderr.read().decode())
            time.sleep(0.05)
        p.send_signal(signal.SIGHUP)
        self.assertNotIn("starting (binding", self.log_text(), "start-up was over")
        self.wait_log("pid[%d] checkin OK" % p.pid)
        self.wait_log("pid[%d] ignoring signal: hangup\n" % p.pid)
        for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP):
            p.send_signal(sig)
        self.wait_log("pid[%d] ignoring signal: user defined signal 1\n" % p.pid)
        self.wait_log("pid[%d] ignoring signal: user defined signal 2\n" % p.pid)
        self.assertIsNone(p.poll(), "the agent ended")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 0)
        log = self.log_text()
        self.assertIn("pid[%d] qx-docpulse version 1.8.438 exiting on terminated [event:sent] "
                      "[extra:clean]" % p.pid, log)
        self.assertEqual(log.count("ignoring signal: hangup"), 1, log)
        events = [json.loads(r["body"]) for r in self.peers.requests() if r["path"] == "/v2/events"]
        self.assertEqual([e["type"] for e in events].count("Agent Shutdown"), 1, events)

    def test_signals_while_the_libraries_start_end_nothing(self):
        # Sent from a library's constructor, before `main`: each is ignored all the same, with
        # its line once the log is open, and SIGTERM still stops the agent cleanly.
        self.peers.rules({})
        env = self.env(LD_PRELOAD=HANGUP_EARLY)
        p = self.start(self.args(), env=env)
        deadline = time.time() + 30
        while "pid[%d] checkin OK" % p.pid not in self.log_text():
            if p.poll() is not None:
                self.fail("the agent ended with status %d" % p.returncode)
            self.assertLess(time.time(), deadline, "no check-in")
            time.sleep(0.05)
        self.wait_log("pid[%d] ignoring signal: hangup\n" % p.pid)
        self.wait_log("pid[%d] ignoring signal: signal 34\n" % p.pid)
        self.assertIsNone(p.poll(), "the agent ended")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 0)

    def test_password_of_api_uri_is_masked_in_the_log(self):
        self.peers.rules({})
        uri = "http://agent:pw-secret-9@127.0.0.1:%d" % self.peers.api_port
        p = self.start(self.args("--api-uri=" + uri))
        self.wait_log("checkin OK")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 0)
        log = self.log_text()
        masked = "http://agent:xxxxx@127.0.0.1:%d" % self.peers.api_port
        self.assertIn("starting (binding ), sending to [127.0.0.1:%d] and %s\n"
                      % (self.peers.udp_port, masked), log)
        self.assertIn('api-uri "%s" is not https' % masked, log)
        self.assertNotIn("pw-secret-9", log)

    def test_log_file_at_the_file_size_limit(self):
        # Writes past the limit fail like writes to a full disk: the agent runs on and shuts
        # down as usual, sending its shutdown event.
        self.peers.rules({})
        # A limit the libraries' own files stay below (the driver's shared-memory counters are
        # made before main), and a log file that is nearly there already.
        limit = 1 << 20
        path = os.path.join(self.logs, "qx-docpulse_42.log")
        with open(path, "w") as f:
            f.write("x" * (limit - 100) + "\n")

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        p = self.start(self.args(), preexec_fn=limit_file_size)
        deadline = time.time() + 30
        while time.time() < deadline and p.poll() is None:
            if os.path.exists(path) and os.path.getsize(path) >= limit:
                break
            time.sleep(0.05)
        self.assertEqual(os.path.getsize(path), limit)
        deadline = time.time() + 30
        while time.time() < deadline and p.poll() is None:
            if any(r["path"] == "/v2/hosts/42/agents/qx-docpulse/checkin" for r in self.peers.requests()):
                break
            time.sleep(0.1)
        self.assertIsNone(p.poll(), "the agent ended at the limit")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 0)
        events = [json.loads(r["body"]) for r in self.peers.requests() if r["path"] == "/v2/events"]
        self.assertIn("Agent Shutdown", [e["type"] for e in events])

    def test_instance_lock(self):
        p = self.start(self.args())
        self.wait_log("checkin OK")
        before = self.log_text()
        rc, out, err = self.run_to_end(self.args())
        self.assertEqual(rc, 5)
        self.assertEqual(err, "another instance appears to be running\n")
        self.assertEqual(out, "")
        time.sleep(0.5)
        self.assertNotIn("another instance", self.log_text())
        self.assertTrue(self.log_text().startswith(before))
        # Another host id runs beside it; a supervised agent takes no lock.
        rc, _, err = self.run_to_end(self.args("--log-type=stderr", "--proxy-uri=ftp://x:1", host=43))
        self.assertEqual(rc, 4, err)
        q = self.start(self.args("--log-type=stderr"), env=self.env(__QX_SUPERVISOR="1"))
        # Its first check-in comes after its signal handler is in place.
        self.wait_output(q, "checkin OK")
        self.assertIsNone(q.poll())
        for proc in (p, q):
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=10), 0)
        # A lock directory that is a file: the real error is reported as well.
        blocker = os.path.join(self.tmp.name, "blocker")
        open(blocker, "w").close()
        rc, _, err = self.run_to_end(self.args("--lock-dir=" + blocker + "/sub", host=44))
        self.assertEqual(rc, 1, err)
        self.assertIn("error creating locking directory (" + blocker + "/sub)", err)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    HANGUP_EARLY = sys.argv.pop(1)
    unittest.main(verbosity=2)
