#!/usr/bin/python3
"""qx-docpulse with every source it supports on, per role world of the test server (a
standalone data server, a replica-set primary, a config server, a router), under the test
server's load: the datagrams at the aggregator carry what the world served (server status,
replica-set, balancer and router-pool values, collection sizes), the load's queries reach
PUT /v2/queries, and where the role has an off-host poller, its samples reach the sample
upload with their plans and its per-query metrics the aggregator.

Usage: test_worlds.py <path of qx-docpulse>
Peers as in test_database.py: tests/peers/mongo_peer.py, the recording cloud peer and the UDP
listener, all on loopback.
"""

import json
import os
import re
import sys
import unittest

from bson import json_util

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_scenario import DB, READ_WAIT, WAIT, UnderLoad  # noqa: E402
from test_status import PREFIX, at, catalogue, number, served  # noqa: E402

BINARY = None
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# The load's profile entries are real entries of this fixture (their command, namespace, time
# and counters replaced; their execution statistics kept).
PROFILE = os.path.join(ROOT, "tests", "fixtures", "real", "profile", "datadog-system.profile.json")
# Collections the size collector finds beside the load's profile (any document will do: the
# world answers collStats from its fixture).
SIZED = ("orders", "invoices")
# The size gauges and the collStats field each is read from.
SIZE_FIELDS = {"data_length": "storageSize", "index_length": "totalIndexSize",
               "avg_obj_length": "avgObjSize", "mem_length": "size", "row_count": "count",
               "index_count": "nindexes"}
# The router's pool totals and the connPoolStats field each is read from.
POOL_FIELDS = {"num_client_connections": ("g", "numClientConnections"),
               "num_ascoped_connections": ("g", "numAScopedConnections"),
               "inuse": ("g", "totalInUse"), "available": ("g", "totalAvailable"),
               "created.tput": ("d", "totalCreated"), "refreshing": ("g", "totalRefreshing")}


def relaxed(value):
    return json.loads(json_util.dumps(value, json_options=json_util.RELAXED_JSON_OPTIONS))


def profiled_plans():
    """The execution statistics of the profile fixture's entries, as JSON values."""
    with open(PROFILE) as f:
        return [relaxed(e["execStats"]) for e in json_util.loads(f.read()) if "execStats" in e]


def doc(world, command):
    """The world's reply to `command` as served (moving counters at the world's load)."""
    return json_util.loads(json.dumps(world["replies"][command.lower()]))


class Worlds(UnderLoad):
    @classmethod
    def setUpClass(cls):
        cls.catalogue = [m for m in catalogue() if m["kind"] == "fixed" and m["path"]]

    def configs(self):
        return [json.loads(r["body"]) for r in self.cloud.requests()
                if r["method"] == "PUT" and r["path"] == "/v2/hosts/%d/config" % self.HOST]

    def sizes_sent(self):
        got = set()
        for pts in self.points("host.").values():
            got.update(pts)
        want = ["host.tables.%s_%s.data_length" % (DB, c) for c in SIZED]
        return all(n in got for n in want + ["host.dbs.%s.data_length" % DB])

    def metrics_of_every_shape(self):
        ids = self.metric_ids()
        return all(any(qid in ids for qid, _ in found) for found in self.load_digests().values())

    def run_world(self, name, poller):
        """Runs the agent with every source on against the world `name` under the load, until
        each source has sent what is checked; `poller`: the role has an off-host poller.
        Returns the world as served."""
        self.mongo.call("POST", "/world", {"world": name})
        world = self.mongo.call("GET", "/world")
        for coll in SIZED:
            self.mongo.call("POST", "/collection", {"ns": "%s.%s" % (DB, coll),
                                                    "docs": [{"_id": 1}, {"_id": 2}]})
        self.load_first()
        # A loaded machine may take longer than the default 2 s to list the databases, and the
        # size collector then turns itself off (as it must): the bound here is far above that.
        self.start("--enable-offhost=profiler", "--enable-explains=true",
                   "--enable-tablesize=true", "--time-size-abort=60s", "--enable-replset=true",
                   "--enable-processlist=true")
        self.wait_for("three seconds of server status", lambda: len(self.points(PREFIX)) >= 3,
                      WAIT)
        # The size collector lists the databases every 47 s, their collections every 53 s and
        # reads one collection's statistics a second.
        self.wait_for("the sizes of the collections and their database", self.sizes_sent,
                      READ_WAIT)
        if poller:
            self.wait_for("a digest of every shape", lambda: all(self.load_digests().values()),
                          READ_WAIT)
            self.wait_for("a sample with its plan",
                          lambda: [s for s in self.sample_records() if s.get("plan")], WAIT)
            self.wait_for("per-query metrics of every shape", self.metrics_of_every_shape,
                          READ_WAIT)
        else:
            self.wait_for("a digest of the load", lambda: any(self.load_digests().values()),
                          WAIT)
        return world

    def finish(self):
        self.mongo.call("POST", "/load", {"rate": 0})
        self.stop()
        self.assertIn("exiting on terminated [event:sent] [extra:clean]", self.log_text())

    # ---- what the datagrams carry ----

    def check_status(self, world):
        """Every second's status points carry the served reply's values: each metric of the
        catalogue's fixed paths found as a number in the reply, with its type."""
        moving = dict(world.get("moving", {}))
        moving.setdefault("serverstatus", {})
        world = dict(world, moving=moving)
        base = number(doc(world, "serverStatus").get("uptime"))
        samples = self.points(PREFIX)
        self.assertGreaterEqual(len(samples), 3)
        for second, got in sorted(samples.items()):
            up = got.get(PREFIX + "uptime", ("g", base))[1]
            reply = served(world, int(up - base) if base is not None else 0)
            want = {}
            for m in self.catalogue:
                v = number(at(reply, m["path"]))
                if v is not None:
                    want[m["name"]] = (m["type"], v * m["scale"])
            self.assertGreater(len(want), 20, second)
            for name, tv in want.items():
                self.assertEqual(got.get(name), tv, "%s at %d" % (name, second))

    def check_sizes(self, world):
        """The collections' gauges carry the served collStats; the database's are their sums
        (its average object size is its size over its count)."""
        stats = doc(world, "collStats")
        value = {k: float(number(stats[f])) for k, f in SIZE_FIELDS.items()}
        value["total_length"] = value["data_length"] + value["index_length"]
        tables = self.points("host.tables.")
        latest = {}
        for _, pts in sorted(tables.items()):
            latest.update(pts)
        for coll in SIZED:
            prefix = "host.tables.%s_%s." % (DB, coll)
            for k, v in value.items():
                self.assertEqual(latest.get(prefix + k), ("g", v), prefix + k)
        db = {k: v * len(SIZED) for k, v in value.items()}
        db["avg_obj_length"] = db["mem_length"] / db["row_count"]
        # The database's size gauges beside its query metrics.
        seconds = [(second, pts) for second, pts in self.points("host.dbs.%s." % DB).items()
                   if "host.dbs.%s.data_length" % DB in pts]
        self.assertTrue(seconds)
        for second, pts in seconds:
            for k, v in db.items():
                self.assertEqual(pts.get("host.dbs.%s.%s" % (DB, k)), ("g", v),
                                 "%s at %d" % (k, second))

    def check_replica_set(self, world):
        """The tracker's gauges follow the served members; the host's state is the served
        self member's."""
        status = doc(world, "replSetGetStatus")
        in_error = float(sum(1 - number(m["health"]) for m in status["members"]))
        self_state = next(m["stateStr"] for m in status["members"] if m.get("self"))
        samples = self.points("mongo.repl.")
        self.assertTrue(samples)
        for second, pts in samples.items():
            self.assertEqual(pts["mongo.repl.in_error"], ("g", in_error), second)
            self.assertEqual(pts["mongo.repl.sync_s"], ("g", 0.0), second)
        self.assertIn({"replica-state": self_state}, self.configs())

    def check_queries(self, poller):
        """Each query went up once, whichever collector saw it; samples (with the served plan)
        and per-query metrics name only those; without a poller there are neither."""
        ids = [qid for qid, _ in self.digests()]
        self.assertEqual(len(ids), len(set(ids)), self.digests())
        samples = self.sample_records()
        self.assertLessEqual({str(s["query"]) for s in samples}, set(ids))
        self.assertLessEqual(self.metric_ids(), set(ids))
        if not poller:
            self.assertEqual(samples, [])
            self.assertEqual(self.metric_ids(), set())
            return
        for field, found in self.load_digests().items():
            self.assertTrue(found, field)
        self.assertTrue(self.metrics_of_every_shape())
        # A sample's plan is a JSON text: a profiled one's is its entry's execution statistics;
        # one explained on the server carries the served winning plan.
        profiled = profiled_plans()
        stage = doc(self.world, "explain")["queryPlanner"]["winningPlan"]["stage"]
        plans = [s["plan"] for s in samples if s.get("plan")]
        self.assertTrue(plans)
        for plan in plans:
            self.assertIsInstance(plan, str)
            plan = json.loads(plan)
            if plan["ExplainType"] == "mongo/json/1":
                self.assertIn(plan["Explain"], profiled)
            else:
                self.assertEqual(plan["ExplainType"], "mongo/json/0", plan)
                self.assertEqual(plan["Explain"]["stage"], stage, plan)

    # ---- the worlds ----

    def test_standalone_data_server(self):
        self.world = self.run_world("standalone-6.0", poller=True)
        self.finish()
        self.assertEqual(self.world["role"], "standalone")
        self.check_status(self.world)
        self.check_sizes(self.world)
        self.check_queries(poller=True)
        self.assertIn("GetProfilerQueryMetrics started", self.log_text())
        self.assertFalse(self.points("mongo.balancer."))
        self.assertFalse(self.points("mongo.connpool."))

    def test_replica_set_primary(self):
        self.world = self.run_world("rs-primary", poller=True)
        self.wait_for("the replica-set state", lambda: any(
            "replica-state" in c for c in self.configs()), WAIT)
        self.finish()
        self.check_status(self.world)
        self.check_sizes(self.world)
        self.check_replica_set(self.world)
        self.check_queries(poller=True)
        self.assertIn("GetProfilerQueryMetrics started", self.log_text())

    def test_config_server(self):
        self.world = self.run_world("configsvr", poller=False)
        self.wait_for("the balancer's gauge", lambda: self.points("mongo.balancer.enabled"),
                      WAIT)
        self.wait_for("the replica-set state", lambda: any(
            "replica-state" in c for c in self.configs()), WAIT)
        self.finish()
        self.assertIn("Mongo Role  config-server", self.log_text())
        self.check_status(self.world)
        self.check_sizes(self.world)
        self.check_replica_set(self.world)
        self.check_queries(poller=False)
        # The world's balancer is switched on (config.settings) and between rounds.
        balancer = doc(self.world, "_configsvrBalancerStatus")
        self.assertFalse(balancer["inBalancerRound"])
        for second, pts in self.points("mongo.balancer.").items():
            self.assertEqual(pts, {"mongo.balancer.enabled": ("g", 1.0)}, second)
        self.assertRegex(self.log_text(), r"MongoDB role is \[\d+\], \[1\] required for "
                                          r"off-host query metrics")

    def test_router(self):
        self.world = self.run_world("mongos", poller=False)
        self.wait_for("three seconds of pool totals",
                      lambda: len(self.points("mongo.connpool.")) >= 3, WAIT)
        self.finish()
        self.check_status(self.world)
        self.check_sizes(self.world)
        self.check_queries(poller=False)
        pool = doc(self.world, "connPoolStats")
        want = {"mongo.connpool.totals." + k: (t, float(number(pool[f])))
                for k, (t, f) in POOL_FIELDS.items()}
        for second, pts in self.points("mongo.connpool.").items():
            self.assertEqual(pts, want, second)
        self.assertFalse(self.points("mongo.repl."))
        log = self.log_text()
        self.assertIn("Cannot track replica set status for role MongoS", log)
        self.assertNotIn("GetProfilerQueryMetrics started", log)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
