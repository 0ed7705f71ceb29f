#!/usr/bin/python3
"""qx-docpulse through the faults it meets in production: the database server dropping every
connection and refusing new ones for a while, or lying about the lengths in its replies, or
sending a reply twice, the cloud failing and then hanging, and the
aggregator's port closed, the name server silent. After each the agent still samples, without a restart, and stops on
SIGTERM with its cleanup done within its bound ("[extra:clean]" on its last line).

Usage: test_resilience.py <path of qx-docpulse>
Peers as in test_status.py, and tests/peers/dns_peer.py on 127.0.0.77:53 for the agent run in
a mount namespace of its own whose /etc/resolv.conf names it (needs root and unshare).
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_status  # noqa: E402
from test_database import PEERS, PYTHON, ROOT_PASS, Mongo, read  # noqa: E402

CLEAN_END = "exiting on terminated [event:sent] [extra:clean]"
DNS_ADDRESS = "127.0.0.77"  # port 53: a resolver configuration names no port
SRV_NAME = "_mongodb._tcp.c.example.com"


class Dns:
    """The scripted name server on DNS_ADDRESS:53."""

    call = Mongo.call  # the same control protocol, on self.control

    def __init__(self):
        self.proc = subprocess.Popen([PYTHON, "-B", os.path.join(PEERS, "dns_peer.py"),
                                      "--exit-on-stdin-eof", "--address", DNS_ADDRESS,
                                      "--port", "53"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise unittest.SkipTest("cannot serve DNS on %s:53" % DNS_ADDRESS)
        self.control = json.loads(line)["control"]

    def srv_queries(self):
        return [q for q in self.call("GET", "/queries") if q["type"] == "SRV"]

    stop = Mongo.stop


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

    def test_server_lying_about_lengths_in_its_replies(self):
        # Each of these made the driver read past the reply and end the agent with SIGSEGV.
        self.start()
        self.wait_samples(2)
        for n, how in enumerate(("kind0-length-3", "kind0-length-huge", "kind1-length-2",
                                 "kind1-length-huge"), start=1):
            self.mongo.call("POST", "/fault", {"command": "serverStatus", "kind": "corrupt",
                                               "how": how, "times": 1})
            self.wait_for("a %s reply sent" % how, lambda: sum(
                1 for c in self.mongo.call("GET", "/commands")
                if c["answer"] == "fault:corrupt") >= n)
            seen = len(test_status.status_samples(self.udp))
            self.more_samples(seen + 1, "samples after a %s reply" % how)
            self.assertIsNone(self.proc.poll(), "the agent ended")
        self.stop_cleanly()

    def test_connection_check_refused_then_answered(self):
        # The new connection's check (it reads the server's command-line options) meets two
        # replies the agent refuses: each is a failed connection attempt, tried again on the
        # attempt's schedule (5 s, then 10 s), and the collectors start once the server answers
        # soundly.
        self.mongo.call("POST", "/fault", {"command": "getCmdLineOpts", "kind": "corrupt",
                                           "how": "section-kind", "times": 2})
        self.start("--fetch-config=true")
        self.wait_for("status samples after two refused checks",
                      lambda: len(test_status.status_samples(self.udp)) >= 2, timeout=120)
        answers = [c["answer"] for c in self.mongo.call("GET", "/commands")
                   if c["command"] == "getCmdLineOpts"]
        self.assertEqual(answers[:3], ["fault:corrupt", "fault:corrupt", "world"])
        self.assertEqual(self.log_text().count("Connection err: "), 2, self.log_text())
        self.stop_cleanly()

    def test_server_sending_a_reply_twice(self):
        # Each serverStatus reply carries an uptime of its own. Taken for the next command's,
        # the copy of one went out as the counters of the next second, and every reply after
        # it one second late.
        self.mongo.call("POST", "/reply", {"command": "serverStatus", "replies": [
            {"version": "6.0.11", "uptime": {"$numberDouble": "%d.0" % (100000 + i)}}
            for i in range(600)]})
        self.start()
        self.wait_samples(2)
        self.mongo.call("POST", "/fault", {"command": "serverStatus", "kind": "reply-twice",
                                           "times": 1})
        self.wait_for("the reply sent twice", lambda: [
            c for c in self.mongo.call("GET", "/commands") if c["answer"] == "fault:reply-twice"])
        self.more_samples(len(test_status.status_samples(self.udp)) + 3,
                          "samples after the reply sent twice")
        self.stop_cleanly()
        samples = test_status.status_samples(self.udp, stopped=True)
        uptimes = [s[test_status.PREFIX + "uptime"][1] for _, s in sorted(samples.items())]
        self.assertGreater(len(uptimes), 4)
        self.assertEqual(len(uptimes), len(set(uptimes)), uptimes)  # none sent twice
        self.assertEqual(uptimes, sorted(uptimes))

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


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                     "a private /etc/resolv.conf needs root and unshare")
class SilentNameServer(test_status.StatusAgent):
    """The database named by an SRV name whose name server does not answer."""

    stop_cleanly = Resilience.stop_cleanly

    def setUp(self):
        super().setUp()
        self.dns = Dns()
        self.addCleanup(self.dns.stop)
        self.dns.call("POST", "/records", {"records": [
            {"name": SRV_NAME, "type": "SRV", "priority": 0, "weight": 0,
             "port": self.mongo.port, "target": "h1.c.example.com"},
            {"name": "h1.c.example.com", "type": "A", "address": "127.0.0.1"}]})
        with open(self.creds, "w") as f:
            json.dump({"protocolType": "srv", "host": "c.example.com", "user": "root",
                       "pass": ROOT_PASS, "root": "false", "timeoutFast": "true"}, f)
        self.resolv_conf = os.path.join(self.tmp.name, "resolv.conf")
        with open(self.resolv_conf, "w") as f:
            f.write("nameserver %s\n" % DNS_ADDRESS)

    def start(self, *extra):
        # The agent sees its own /etc/resolv.conf; the host's stays as it is.
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"',
             self.resolv_conf, self.binary()] + self.agent_args(*extra),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/nonexistent",
                 "QX_CONFIG_FILE": ""})

    def silence(self, **times):
        self.dns.call("POST", "/records", {"append": True, "records": [
            dict({"name": SRV_NAME, "qtype": "SRV", "fail": "silence"}, **times)]})

    def test_shutdown_during_an_unanswered_lookup(self):
        self.silence()
        self.start()
        self.wait_for("an unanswered SRV query", lambda: [
            q for q in self.dns.srv_queries() if q["answer"] == "silence"])
        self.stop_cleanly()

    def test_lookup_answered_after_a_silence(self):
        self.silence(times=1)
        self.start()
        self.wait_samples(1)
        answers = [q["answer"] for q in self.dns.srv_queries()]
        self.assertEqual(answers[0], "silence", answers)
        self.assertIn("records", answers)
        self.stop_cleanly()


if __name__ == "__main__":
    test_status.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
