#!/usr/bin/python3
"""qx-docpulse through a database outage as an operator sees it: the server refusing every
connection for a while, then the whole story of an incident (the server down and back, the
cloud failing and then hanging, the server restarting). What is checked is what reaches the
operator: the events at the cloud and their order, how many WARN lines the log gets and what
they blame, the status datagrams of every second, and the exit after the restart. Counts and
order are asserted, with generous bounds, never how long anything took.

Usage: test_outage.py <path of qx-docpulse>
Peers as in test_status.py: tests/peers/mongo_peer.py, the recording cloud peer and the UDP
listener, all on loopback.
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_status  # noqa: E402

BINARY = None
CONNECTION_ERROR = "Database Connection Error"
MAX_CONNECTIONS = "Approaching Max MongoDB Connections"
RESTART = "Database Server Restart"
WARN = re.compile(r"^\S+ \S+ \[WARN\] pid\[\d+\] (.*)$")
NAMED = re.compile(r'"(\w+)" command')
# The command a collector's WARN line is about, by the line's start.
OWN = [("getProcesslist", "currentOp"), ("getStatus:", "serverStatus"),
       ("TrackReplSetStatus:", "replSetGetStatus"), ("ReplSetStatus:", "replSetGetStatus"),
       ("error fetching variables: build info:", "buildInfo"), ("options:", "getCmdLineOpts"),
       ("error fetching variables: replSetStatus:", "replSetGetStatus"),
       ("profiler:", "profile"), ("sendServerInfo: profile", "profile"),
       ("genDatabaseList", "listDatabases"), ("genTableList", "listCollections"),
       ("genTableData", "collStats")]
# WARN lines a second over an outage, with room for the first seconds, when every collector
# meets the lost connections and the back-off is still short.
LINES_PER_SECOND = 3
LINES_SLACK = 20


def warn_lines(text):
    return [m.group(1) for m in map(WARN.match, text.splitlines()) if m]


def blames_another_command(line):
    """Whether a WARN line names first a command that its collector does not send. A line that
    names none blames nothing; the cause a line quotes may name another command later on."""
    named = NAMED.findall(line)
    if not named:
        return False
    for start, own in OWN:
        if line.startswith(start):
            return named[0] != own
    return True


class OutageAgent(test_status.StatusAgent):
    def event_types(self):
        return [e["type"] for e in self.events()]

    def answered(self, name, since):
        """Whether the test server answered `name` soundly after the record's entry `since`."""
        return any(c["seq"] > since and c["command"] == name and
                   c["answer"] in ("handler", "world", "script")
                   for c in self.mongo.call("GET", "/commands"))

    def last_seq(self):
        record = self.mongo.call("GET", "/commands?all=1")
        return record[-1]["seq"] if record else 0

    def down(self, at_least, until=None):
        """Refuses every connection for `at_least` seconds, and longer until `until()` gives
        something true; returns the seconds the server was down."""
        start = time.time()
        self.mongo.call("POST", "/fault", {"kind": "refuse"})
        if until is not None:
            self.wait_for("the outage's effect", until)
        time.sleep(max(0.0, at_least - (time.time() - start)))
        self.mongo.call("POST", "/fault", {"kind": "clear"})
        return time.time() - start

    def polling_again(self, since, names):
        for name in names:
            self.wait_for("%s answered again" % name, lambda: self.answered(name, since))

    def status_seconds(self):
        return sorted(test_status.status_samples(self.udp, self.stopped()))

    def more_samples(self, n, what):
        """Waits until the aggregator has status samples of at least `n` seconds."""
        return self.wait_for(what, lambda: len(self.status_seconds()) >= n, timeout=60)

    def check_warn_lines(self, text, seconds):
        lines = warn_lines(text)
        self.assertLessEqual(len(lines), LINES_PER_SECOND * seconds + LINES_SLACK,
                             "\n".join(lines))
        self.assertEqual([l for l in lines if blames_another_command(l)], [])


class Outage(OutageAgent):
    def test_server_down_for_a_while(self):
        self.start()
        self.wait_samples(2)
        self.wait_for("currentOp polls", lambda: self.answered("currentOp", 0))
        offset = len(self.log_text())
        sampled = len(self.status_seconds())
        seconds = self.down(15, until=lambda: CONNECTION_ERROR in self.event_types())
        since = self.last_seq()
        # Every collector of the second polls again once its back-off lets it.
        self.polling_again(since, ("serverStatus", "currentOp", "replSetGetStatus"))
        self.more_samples(sampled + 2, "status samples after the outage")
        log = self.log_text()[offset:]
        self.stop()

        self.check_warn_lines(log, seconds)
        events = self.events(CONNECTION_ERROR)
        self.assertTrue(events)
        for e in events:
            self.assertTrue(e["message"].endswith("no reachable servers"), e)
        # The commands refused while connecting waited say so, naming their own command.
        self.assertRegex(log, r'getProcesslist\(\.\.\.\):Failed to send "currentOp" command with '
                              r'database "admin": not connecting again for \S+ after: ')


class Story(OutageAgent):
    def status(self, i, current):
        # Far above the world's uptime, and rising: no restart while the script serves.
        return {"version": "6.0.11", "uptime": {"$numberDouble": "%d.0" % (10 ** 8 + i)},
                "connections": {"current": current, "available": 1000 - current}}

    def test_the_whole_outage_story(self):
        self.start()
        self.wait_samples(3)
        offset = len(self.log_text())
        began = time.time()

        # The server is killed and comes back.
        down_from = time.time()
        outage = self.down(8, until=lambda: CONNECTION_ERROR in self.event_types())
        down_to = time.time()
        since = self.last_seq()
        self.polling_again(since, ("serverStatus", "currentOp"))
        self.more_samples(len(self.status_seconds()) + 2, "status samples after the outage")

        # The cloud answers 500: the connection-limit event meets it.
        self.cloud.rules({"*": {"status": 500, "body": "down"}})
        self.mongo.call("POST", "/reply", {"command": "serverStatus", "replies": [
            self.status(i, 960) for i in range(600)]})
        self.wait_for("the connection-limit event refused",
                      lambda: MAX_CONNECTIONS in self.event_types())
        self.more_samples(len(self.status_seconds()) + 3, "status samples while the cloud fails")

        # The cloud hangs: nothing waits on it but its own requests.
        self.cloud.rules({"*": {"delay": 120}})
        self.more_samples(len(self.status_seconds()) + 4, "status samples while the cloud hangs")
        self.cloud.rules({})

        # The server restarts: its uptime falls once the script is gone.
        self.mongo.call("POST", "/reply", {"command": "serverStatus", "clear": True})
        self.mongo.call("POST", "/world", {"world": "standalone-6.0"})
        rc = self.proc.wait(timeout=90)
        ran = time.time() - began
        log = self.log_text()

        self.assertEqual(rc, 31, log)
        self.assertRegex(log, r"\[FATAL\] pid\[\d+\] database server restart/failover detected; "
                              r"exiting")
        # The events, in order: the outage (the throttle may send it more than once), the
        # connection limit, the restart.
        kinds = [t for t in self.event_types() if t in (CONNECTION_ERROR, MAX_CONNECTIONS, RESTART)]
        collapsed = [t for i, t in enumerate(kinds) if i == 0 or kinds[i - 1] != t]
        self.assertEqual(collapsed, [CONNECTION_ERROR, MAX_CONNECTIONS, RESTART], kinds)
        self.assertEqual(kinds.count(MAX_CONNECTIONS), 1, kinds)
        self.assertEqual(kinds.count(RESTART), 1, kinds)
        self.check_warn_lines(log[offset:], ran)

        # A status sample for every second but those of the outage (and of the back-off's
        # longest wait after it); the cloud's failures cost none.
        seconds = self.status_seconds()
        missing = [s for s in range(seconds[0], seconds[-1] + 1) if s not in seconds]
        self.assertLessEqual(len(missing), outage + 5 + 4, missing)
        outside = [s for s in missing if not down_from - 2 <= s <= down_to + 5 + 2]
        self.assertLessEqual(len(outside), 3, (missing, down_from, down_to))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
