#!/usr/bin/python3
"""qx-docpulse's role trackers as a process: the replica-set tracker on a replica-set member,
the balancer trackers on a config server and the pool collector on a router, seen at the cloud
(events, host configuration) and at the aggregator (datagrams).

Usage: test_role_trackers.py <path of qx-docpulse>
Peers as in test_database.py: tests/peers/mongo_peer.py (its worlds rs-secondary, configsvr and
mongos), the recording cloud peer and the UDP listener, all on loopback.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_database import ConnectedAgent, written_records  # noqa: E402

BINARY = None
HOST = 42


def member(name, state, state_str, self_=False, health=1.0):
    m = {"name": name, "state": state, "stateStr": state_str, "health": health,
         "optimeDate": {"$date": 1601384207000}}
    if self_:
        m["self"] = True
    return m


def status(self_state, self_num):
    return {"set": "rs0", "members": [member("a:27017", 1, "PRIMARY"),
                                      member("b:27017", self_num, self_state, True),
                                      member("c:27017", 2, "SECONDARY", health=0.0)]}


class RoleTrackers(ConnectedAgent):
    def configs(self):
        return [json.loads(r["body"]) for r in self.cloud.requests()
                if r["method"] == "PUT" and r["path"] == "/v2/hosts/%d/config" % HOST]

    def points(self, prefix):
        """{second: {name: (type, value)}} of the points under `prefix` at the aggregator."""
        by_second = {}
        for rec in written_records(self.udp):
            if rec["form"] != "packed" or rec["host"] != HOST:
                continue
            for p in rec["points"]:
                if p["name"].startswith(prefix):
                    by_second.setdefault(rec["ts"], {})[p["name"]] = (p["type"], p["value"])
        return by_second

    def test_replica_set_member_sync_events_state_and_gauges(self):
        self.mongo.call("POST", "/world", {"world": "rs-secondary"})
        # The role test reads the status once; the tracker then sees the member in its initial
        # sync for a few ticks before it becomes a secondary.
        self.mongo.call("POST", "/reply", {"command": "replSetGetStatus", "replies": [
            status("STARTUP2", 5)] * 4 + [status("SECONDARY", 2)]})
        self.start()
        done = self.wait_for("the sync's end", lambda: self.events("Replica Sync Completed"))
        self.wait_for("the published state", lambda: {"replica-state": "SECONDARY"}
                      in self.configs())
        self.wait_for("a sample after the sync", lambda: any(
            pts.get("mongo.repl.sync_s", ("g", 0))[1] > 0
            for pts in self.points("mongo.repl.").values()))
        self.stop()

        started = self.events("Replica Sync Started")
        self.assertEqual(len(started), 1)
        self.assertEqual(started[0]["message"], "Replica is syncing with the primary")
        m = re.fullmatch(r"Replica has finished its initial sync in (\d+) seconds",
                         done[0]["message"])
        self.assertTrue(m, done[0])
        self.assertEqual(done[0]["metric"], "mongo.repl.sync_s")
        changes = [e["message"] for e in self.events("Replica Set State Change")]
        self.assertEqual(changes, ["State changed from STARTUP2 to SECONDARY"])
        for e in started + done:
            self.assertEqual((e["host"], e["level"]), (HOST, "info"))
            self.assertRegex(e["uuid"], r"^[0-9a-f]{32}$")
        configs = self.configs()
        self.assertIn({"role": "mongod"}, configs)
        self.assertEqual([c for c in configs if "replica-state" in c],
                         [{"replica-state": "STARTUP2"}, {"replica-state": "SECONDARY"}])

        samples = self.points("mongo.repl.")
        syncs = [pts["mongo.repl.sync_s"][1] for _, pts in sorted(samples.items())]
        finished = [s for s in syncs if s > 0]
        self.assertEqual(len(finished), 1, syncs)
        self.assertEqual(int(finished[0]), int(m.group(1)))
        for pts in samples.values():
            self.assertEqual(pts["mongo.repl.in_error"], ("g", 1.0))
        # After the sync: a secondary level with its primary, no oplog in the world's "local".
        last = samples[max(samples)]
        self.assertEqual(last["mongo.repl.delay_us"], ("g", 0.0))
        self.assertNotIn("mongo.repl.oplog_window_s", last)

    def test_config_server_balancer_settings_and_rounds(self):
        self.mongo.call("POST", "/world", {"world": "configsvr"})

        def balancer(in_round, rounds):
            return {"mode": "full", "inBalancerRound": in_round, "numBalancerRounds": rounds}
        self.mongo.call("POST", "/reply", {"command": "_configsvrBalancerStatus", "replies": [
            balancer(False, 3), balancer(True, 4), balancer(True, 4), balancer(True, 4),
            balancer(True, 5)]})
        self.start()
        self.wait_for("the enabled gauge", lambda: self.points("mongo.balancer.enabled"))
        rounds = self.wait_for("the round event", lambda: self.events("Balancer Round Complete"))
        self.mongo.call("POST", "/collection", {"ns": "config.settings", "docs": [
            {"_id": "balancer", "mode": "full", "stopped": True}]})
        flips = self.wait_for("the settings event", lambda: self.events("Balancer Config Change"))
        self.stop()

        self.assertIn("Mongo Role  config-server", self.log_text())
        self.assertEqual(flips[0]["message"], "Balancer config changed to disabled")
        self.assertEqual(flips[0]["metric"], "mongo.balancer.enabled")
        self.assertEqual(len(rounds), 1, rounds)
        e = rounds[0]
        m = re.fullmatch(r"Balancer round 4 finished after (\d+) seconds", e["message"])
        self.assertTrue(m, e)
        self.assertEqual(e["duration"], int(m.group(1)))
        self.assertEqual((e["metric"], e["level"], e["host"]),
                         ("mongo.balancer.running", "info", HOST))
        previous = [pts["mongo.balancer.previous_round.time_s"][1]
                    for pts in self.points("mongo.balancer.previous_round").values()]
        self.assertTrue(previous)
        self.assertEqual(set(previous), {float(m.group(1))})
        self.assertTrue(self.points("mongo.balancer.running"))
        self.assertIn({"replica-state": "PRIMARY"}, self.configs())

    def test_router_pool_totals_every_second(self):
        self.mongo.call("POST", "/world", {"world": "mongos"})
        self.start()
        got = self.wait_for("three seconds of pool totals",
                            lambda: len(self.points("mongo.connpool.")) >= 3
                            and self.points("mongo.connpool."))
        self.stop()
        want = {"mongo.connpool.totals.num_client_connections": ("g", 4.0),
                "mongo.connpool.totals.num_ascoped_connections": ("g", 0.0),
                "mongo.connpool.totals.inuse": ("g", 0.0),
                "mongo.connpool.totals.available": ("g", 3.0),
                "mongo.connpool.totals.created.tput": ("d", 692.0),
                "mongo.connpool.totals.refreshing": ("g", 0.0)}
        for second, pts in got.items():
            self.assertEqual(pts, want, second)
        self.assertIn("Cannot track replica set status for role MongoS", self.log_text())
        self.assertFalse(self.points("mongo.repl."))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
