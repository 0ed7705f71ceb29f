#!/usr/bin/python3
"""qx-docpulse's main-task wiring as a process, one case per role world, query mode and the
options that choose tasks: the task names in the check-ins the cloud receives, the features,
the host's "role" configuration, the cluster registration or clearing, the log lines of the
start-up steps, and a clean stop on SIGTERM.

Usage: test_wiring.py <path of qx-docpulse> [--jobs N] [unittest arguments]
Without test names the cases run in up to N (default 3) processes at once, each with its own
peers; with names (Wiring.test_<case>) they run here. Peers as in test_database.py.
"""

import concurrent.futures
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_database import ConnectedAgent  # noqa: E402

BINARY = None
HOST = 45

# The tasks every connected run starts, whatever its role and mode.
COMMON = {"sys.GetMissedMultiticks", "GetApiTraffic", "aggregator.SendToAggregator", "sendEvents",
          "SendDigestsToAPI", "sendFaults", "faultTracker.Start", "detectFaults",
          "sendQuerySamplesToAPI", "SendVarsToAPI", "getVariables", "getStatus"}
SIZES = {"genDatabaseList", "genTableList", "genTableData"}
CAPTURE = {"connectToSniffer", "handleSamples"}
POLLERS = {"GetTopQueryMetrics", "GetProfilerQueryMetrics", "GetSlowlogQueryMetrics"}
ROLE_TASKS = {"TrackBalancerConfig", "TrackBalancerStatus", "getConnPoolStats",
              "TrackReplSetStatus", "sendServerInfo"}
EVERY_TASK = COMMON | SIZES | CAPTURE | POLLERS | ROLE_TASKS | {"getProcesslist", "ProcessTags"}

CLEAN_END = "exiting on terminated [event:sent] [extra:clean]"
OLD_SERVER = "2.6.12"
NO_EXPLAIN = ("explain() not supported: MongoDB version %s < 3.0.0 or wire protocol version 17 < 3"
              % OLD_SERVER)

# Each case: the world, the agent's options, how the test server is set up ("old-server": its
# serverStatus reports OLD_SERVER; "check-fails": getCmdLineOpts is refused; "role-unknown":
# the config-server test fails), the log lines that must appear, the tasks
# that must all appear in one check-in sent after those lines (the others of EVERY_TASK in
# none), the features' states (and texts), the host configuration and cluster requests, and
# log lines that must not appear.
CASES = {
    "data_server_capture_agent": dict(
        world="standalone", args=[],
        tasks=COMMON | SIZES | CAPTURE | {"getProcesslist", "TrackReplSetStatus", "sendServerInfo"},
        features={"Query Metrics": "Disabled", "Explain Query Samples": "Initializing",
                  "DB Processlist": "Ok"},
        role="mongod", cluster=[(HOST, "")],
        logs=["Mongo Role  mongod", "MongoDB version 6.0.11", "[WARN] pid[{pid}] Enable Explains"],
        no_logs=["Query Tags enabled", "required for off-host query metrics",
                 "Cannot track replica set status", "Tracking replica set status is disabled"]),
    "replica_set_member_registers_its_set": dict(
        world="rs-primary", args=[],
        tasks=COMMON | SIZES | CAPTURE | {"getProcesslist", "TrackReplSetStatus", "sendServerInfo"},
        features={"Query Metrics": "Disabled"},
        role="mongod", cluster=[(HOST, "replset"), (100, "5f2bfc9e8a5ea9b2b7d2c1a0")],
        logs=["Mongo Role  mongod", "set replica set to replset (ID 100)",
              "set cluster to 5f2bfc9e8a5ea9b2b7d2c1a0 (ID 200)", "MongoDB version 4.2.8"],
        no_logs=["Unable to set cluster ID"]),
    "config_server_capture_agent": dict(
        world="configsvr", args=[],
        tasks=COMMON | SIZES | CAPTURE | {"getProcesslist", "TrackBalancerConfig",
                                          "TrackBalancerStatus", "TrackReplSetStatus",
                                          "sendServerInfo"},
        features={"Query Metrics": "Disabled"},
        role="config-server",
        cluster=[(HOST, "mongo-mongodb-sharded-configsvr"), (100, "5f2bfc9e8a5ea9b2b7d2c1a0")],
        logs=["Mongo Role  config-server", "MongoDB version 4.2.8", "Enable Explains"],
        no_logs=["Cannot track replica set status"]),
    "router_capture_agent": dict(
        world="mongos", args=[],
        tasks=COMMON | SIZES | CAPTURE | {"getProcesslist", "getConnPoolStats"},
        features={"Query Metrics": "Disabled"},
        role="mongos", cluster=[(HOST, "5f2bfc9e8a5ea9b2b7d2c1a0")],
        logs=["Mongo Role  mongos", "Cannot track replica set status for role MongoS",
              "MongoDB version 4.4.10", "Enable Explains"],
        no_logs=["required for off-host query metrics"]),
    "router_profiler_cluster_off": dict(
        world="mongos", args=["--enable-offhost=profiler", "--enable-cluster=false"],
        tasks=COMMON | SIZES | {"getProcesslist", "getConnPoolStats"},
        features={"Query Metrics": "Unsupported", "Explain Query Samples": "Disabled"},
        role="mongos", cluster=[(HOST, "")],
        logs=["Mongo Role  mongos",
              "[WARN] pid[{pid}] MongoDB role is [3], [1] required for off-host query metrics",
              "MongoDB version 4.4.10"],
        no_logs=["Enable Explains", "Query Tags enabled"]),
    "data_server_top_without_tags": dict(
        world="standalone", args=["--enable-offhost=top", "--enable-query-tags=true"],
        tasks=COMMON | SIZES | {"getProcesslist", "TrackReplSetStatus", "GetTopQueryMetrics"},
        features={"Query Metrics": "Ok", "Explain Query Samples": "Disabled"},
        role="mongod",
        logs=["Query capture mode: top", "MongoDB version 6.0.11"],
        no_logs=["Query Tags enabled", "Enable Explains", "required for off-host query metrics"]),
    "data_server_slowlog_with_tags": dict(
        world="standalone", args=["--enable-offhost=slow-log"],
        tasks=COMMON | SIZES | {"getProcesslist", "TrackReplSetStatus", "GetSlowlogQueryMetrics",
                                "ProcessTags"},
        features={"Explain Query Samples": "Disabled"},
        role="mongod",
        logs=["Query capture mode: slow-log", "Query Tags enabled"],
        no_logs=["Enable Explains"]),
    "data_server_profiler_options_off": dict(
        world="standalone", profile=True,
        args=["--enable-offhost=profiler", "--enable-query-tags=false", "--enable-replset=false",
              "--enable-processlist=false", "--enable-tablesize=false", "--enable-cluster=false"],
        tasks=COMMON | {"GetProfilerQueryMetrics"},
        # The uploader's check-in drives "Query Samples": Ok once a profiled sample is sent.
        features={"Query Metrics": "Ok", "DB Processlist": "Disabled", "Query Samples": "Ok"},
        role=None, cluster=[(HOST, "")],
        logs=["Tracking replica set status is disabled", "GetProfilerQueryMetrics started"],
        no_logs=["Query Tags enabled", "Cannot track replica set status", "Enable Explains"]),
    "old_server_explains_auto": dict(
        world="standalone", setup="old-server", args=[],
        tasks=COMMON | SIZES | CAPTURE | {"getProcesslist", "TrackReplSetStatus", "sendServerInfo"},
        features={"Explain Query Samples": ("Unsupported", "info", NO_EXPLAIN)},
        role="mongod",
        logs=[NO_EXPLAIN],
        no_logs=["Enable Explains", "pid[{pid}] MongoDB version"]),
    "old_server_explains_true": dict(
        world="standalone", setup="old-server", args=["--enable-explains=true"],
        tasks=COMMON | SIZES | CAPTURE | {"getProcesslist", "TrackReplSetStatus", "sendServerInfo"},
        features={"Explain Query Samples": "Initializing"},
        role="mongod",
        logs=["MongoDB version " + OLD_SERVER, "Enable Explains"],
        no_logs=["explain() not supported"]),
    "unknown_role_profiler": dict(
        world="standalone", setup="role-unknown", args=["--enable-offhost=profiler"],
        tasks=COMMON | SIZES | {"getProcesslist"},
        features={"Query Metrics": "Unsupported"},
        role=None, cluster=[],
        logs=["Error determining mongod instance type:",
              "Cannot track replica set status, unknown role",
              "MongoDB role is [0], [1] required for off-host query metrics"],
        no_logs=["Tracking replica set status is disabled", "Query Tags enabled"]),
    # The new connection's check keeps failing: each failure is a failed connection attempt,
    # tried again on the attempt's schedule (with fetch-config; without it the process ends
    # with status 2), so no collector starts; the tasks started before connecting go on, and
    # the stop is still clean.
    "connection_check_fails": dict(
        world="standalone", setup="check-fails", args=["--fetch-config=true"],
        tasks=(COMMON - {"getVariables", "getStatus"}) | CAPTURE,
        features={"Query Metrics": "Disabled"},
        role=None, cluster=[],
        logs=["[WARN] pid[{pid}] Connection err: (Unauthorized) not authorized on admin"],
        no_logs=["Mongo Role", "MongoDB version", "Enable Explains"]),
}


class Wiring(ConnectedAgent):
    HOST = HOST

    def requests(self, method, path):
        return [r for r in self.cloud.requests() if r["method"] == method and r["path"] == path]

    def checkins(self):
        """The task names of each check-in, in the order sent."""
        out = []
        for r in self.requests("POST", "/v2/hosts/%d/agents/qx-docpulse/checkin" % HOST):
            out.append({t["name"] for t in json.loads(r["body"])["tasks"] or []})
        return out

    def features(self):
        """{name: (state, severity, extra)} of the last features publication."""
        sent = self.requests("POST", "/v2/hosts/%d/agents/qx-docpulse/features" % HOST)
        if not sent:
            return {}
        return {f["name"]: (f["state"], f["severity"], f["extra"]) for f in json.loads(sent[-1]["body"])}

    def feature_matches(self, want):
        """Whether each feature in `want` has its state (or its (state, severity, extra))."""
        got = self.features()
        return all(name in got and (got[name] if isinstance(state, tuple) else got[name][0]) == state
                   for name, state in want.items())

    def set_up_server(self, case):
        self.mongo.call("POST", "/world", {"world": case["world"]})
        # The host's replica set gets the id 100, under which the set joins its cluster.
        self.cloud.rules({"PUT /v2/hosts/%d/cluster" % HOST: {"body_json": {"cluster": 100}},
                          "PUT /v2/hosts/100/cluster": {"body_json": {"cluster": 200}}})
        setup = case.get("setup")
        if setup == "old-server":
            status = self.mongo.call("GET", "/world")["replies"]["serverstatus"]
            status["version"] = OLD_SERVER
            self.mongo.call("POST", "/reply", {"command": "serverStatus", "reply": status})
        elif setup == "check-fails":
            self.mongo.call("POST", "/fault", {"kind": "error", "command": "getCmdLineOpts",
                                               "error": {"code": 13, "codeName": "Unauthorized",
                                                         "errmsg": "not authorized on admin"}})
        elif setup == "role-unknown":
            self.mongo.call("POST", "/fault", {"kind": "error", "command": "replSetGetStatus",
                                               "error": {"code": 13, "codeName": "Unauthorized",
                                                         "errmsg": "not authorized on admin"}})
        if case.get("profile"):
            now = int(time.time() * 1000)  # entries the poller's first read takes in
            self.mongo.call("POST", "/profile", {"db": "admin",
                                                 "ts_ms": [now - 20000 + i * 1000 for i in range(4)]})

    def run_case(self, case):
        self.set_up_server(case)
        self.start(*case["args"])
        pid = str(self.proc.pid)
        logs = [line.replace("{pid}", pid) for line in case["logs"]]
        self.wait_for("log lines %s" % logs, lambda: all(l in self.log_text() for l in logs))
        # Every step has run by now: a check-in sent from here on shows each task the run
        # starts. The check-in loop sends again within two minutes of its last send.
        before = len(self.checkins())
        self.wait_for("check-in naming %s" % sorted(case["tasks"]),
                      lambda: any(case["tasks"] <= c for c in self.checkins()[before:]),
                      timeout=200)
        self.wait_for("features %s" % case["features"],
                      lambda: self.feature_matches(case["features"]), timeout=120)
        self.stop()

        log = self.log_text()
        self.assertTrue(log.rstrip("\n").endswith(CLEAN_END), log[-2000:])
        started = set().union(*self.checkins())
        self.assertFalse((EVERY_TASK - case["tasks"]) & started, sorted(started))
        for line in case["no_logs"]:
            self.assertNotIn(line.replace("{pid}", pid), log)
        configs = [json.loads(r["body"]) for r in self.requests("PUT", "/v2/hosts/%d/config" % HOST)]
        roles = [c for c in configs if "role" in c]
        self.assertEqual(roles, [{"role": case["role"]}] if case["role"] else [], configs)
        if "cluster" in case:
            cluster = [(int(r["path"].split("/")[3]), json.loads(r["body"])["name"])
                       for r in self.cloud.requests()
                       if r["method"] == "PUT" and re.fullmatch(r"/v2/hosts/\d+/cluster", r["path"])]
            self.assertEqual(cluster, case["cluster"])


def case_test(case):
    return lambda self: self.run_case(case)


for _name, _case in CASES.items():
    setattr(Wiring, "test_" + _name, case_test(_case))


def run_parallel(jobs):
    """Runs each case in a process of its own, `jobs` at a time; the exit status is 1 when any
    failed."""
    def one(name):
        try:
            p = subprocess.run([sys.executable, "-B", os.path.abspath(__file__), BINARY,
                                "Wiring.test_" + name], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=900)
        except subprocess.TimeoutExpired as e:
            return name, -1, (e.stdout or b"").decode(errors="replace") + "\n(timed out)"
        return name, p.returncode, p.stdout.decode(errors="replace")

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, rc, out in pool.map(one, CASES):
            print("%s: %s" % (name, "ok" if rc == 0 else "FAILED"), flush=True)
            if rc != 0:
                failed.append(name)
                print(out, flush=True)
    print("%d cases, %d failed %s" % (len(CASES), len(failed), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    jobs = 3
    if len(sys.argv) > 2 and sys.argv[1] == "--jobs":
        jobs = int(sys.argv[2])
        del sys.argv[1:3]
    if len(sys.argv) == 1:
        sys.exit(run_parallel(jobs))
    unittest.main(verbosity=2)
