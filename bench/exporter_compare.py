#!/usr/bin/python3
"""The agent beside Debian's prometheus-mongodb-exporter against one busy MongoDB test server.

Usage (Debian's python3; apt-get install prometheus-mongodb-exporter):

  /usr/bin/python3 bench/exporter_compare.py [--seconds 120] [--binary PATH] [--rate 100]
      [--distinct 100] [--collections 1000] [--exporter-collect LIST] [--agent-option OPT]...
      [--status-only] [--keep]

  --seconds      length of the measured window (default 120: two rounds of the agent's
                 database and collection lists, which come every 47 and 53 s)
  --binary       the agent (default: the build tree's program)
  --rate         operations a second of the test server's load (POST /load; default 100)
  --distinct     distinct query shapes of the load (default 100)
  --collections  collections with sizes of their own in the database "sizes" (POST /sizes;
                 default 1000)
  --exporter-collect   optional collectors of the exporter, comma-separated, from
                 collection, database, profile, top, connpoolstats (default none: each scrape
                 is one serverStatus). "collection,database,profile,top" gives it the agent's
                 sources, at the price of a collStats of every collection at every scrape.
  --agent-option one more option for the agent (e.g. --agent-option=--max-tag-slots=1000)
  --status-only  one-second server status only: no load, no sized collections, and the agent
                 without its profiler source (it keeps its own status, current-operations and
                 size polls, as it runs by default)
  --keep         keep the working directory (logs, peers' records) and print its path
  --warmup       seconds from the agent's start before the window opens, and at least until
                 every source has delivered once (default 30: the start-up's own work, the
                 first lists of databases and collections, is not the steady state)

The steady state: tests/peers/mongo_peer.py (world standalone-6.0, a real serverStatus with
its WiredTiger section, whose counters move each second) with the load moving its profiler,
log and currentOp, and the collections; the recording cloud peer and the UDP listener; the
agent with the profiler source (--enable-offhost=profiler) beside its one-second server-status
poll and its size collector; the exporter scraped over HTTP once a second. After the agent has
sent its first status sample, its first sizes of the collections and the load's first digest,
the window runs for --seconds; then it prints, for the agent, the exporter and the test server,
the processor time per second (user + system of all threads, /proc/<pid>/stat), the peak RSS
(VmHWM), the RSS at the end and its anonymous and file-backed parts (RssAnon, RssFile: the
latter is mostly code, shared with other processes), the ratio of the two processor times, the agent's threads, what
the agent delivered in the window, and the load average.

Everything listens on 127.0.0.1; the exporter's port is read from /proc after it bound port 0.
bench/soak.py runs the same set-up for longer; the pieces it shares are here (Rig, Tail).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from idle_cost import thread_stats  # noqa: E402
from test_database import Mongo  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PEERS = os.path.join(ROOT, "tests", "peers")
PY = "/usr/bin/python3"
EXPORTER = "prometheus-mongodb-exporter"
EXPORTER_COLLECTORS = ("collection", "database", "profile", "top", "connpoolstats")
TICK = os.sysconf("SC_CLK_TCK")
PASS = "bench-pass-%d" % os.getpid()
HOST = 42
LOAD_DB = "loadtest"
SIZES_DB = "sizes"
DEFAULT_BINARY = os.path.join(ROOT, "build", "src", "agents", "qx-docpulse", "qx-docpulse")


def cpu_seconds(pid):
    """User plus system time of every thread of `pid`, ended ones included, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def status_kb(pid, key):
    """A "kB" field of /proc/<pid>/status (VmHWM: peak RSS, VmRSS: RSS now)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def peak_rss_kb(pid):
    return status_kb(pid, "VmHWM")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def listening_port(pid, timeout=15):
    """The TCP port `pid` listens on (from its socket inodes and /proc/net/tcp)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[3] == "0A" and parts[9] in inodes:  # LISTEN
                    return int(parts[1].split(":")[1], 16)
        time.sleep(0.1)
    raise RuntimeError("the exporter does not listen")


def wait_file(path, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return
        time.sleep(0.05)
    raise RuntimeError("no " + path)


def scrape(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as r:
        return r.read().decode()


class Tail:
    """The JSON lines appended to a file since the last call, read from where it stopped."""

    def __init__(self, path):
        self.path, self.offset, self.rest = path, 0, b""

    def new(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()  # a line still being written
        return [json.loads(l) for l in lines if l.strip()]


class Delivered:
    """What the agent delivered, counted from the aggregator's and the cloud's records."""

    def __init__(self, udp_path, cloud_path):
        self.udp, self.cloud = Tail(udp_path), Tail(cloud_path)
        self.status = set()  # seconds of the status samples
        self.counts = dict.fromkeys(("size points", "query points", "datagrams", "digests",
                                     "query samples", "cloud requests"), 0)
        self.gauges = {}  # name -> last value
        self.sums = {}  # name -> sum of the values since the last take_sums()

    def update(self):
        for rec in self.udp.new():
            if str(rec.get("host")) != str(HOST):
                continue
            self.counts["datagrams"] += 1
            for p in rec.get("points", []):
                name = p["name"]
                if name == "mongo.status.uptime":
                    self.status.add(rec["ts"])
                elif name.startswith("host.tables.%s_" % SIZES_DB):
                    self.counts["size points"] += 1
                elif name.startswith("host.queries.q."):
                    self.counts["query points"] += 1
                elif name.startswith("agents."):
                    self.gauges[name] = p["value"]
                    if isinstance(p["value"], (int, float)):
                        self.sums[name] = self.sums.get(name, 0) + p["value"]
        for r in self.cloud.new():
            self.counts["cloud requests"] += 1
            if r["method"] == "PUT" and r["path"] == "/v2/queries":
                self.counts["digests"] += sum(1 for q in json.loads(r["body"])
                                              if any(k.lower() == "digest" and v
                                                     for k, v in q.items()))
            elif r["method"] == "POST" and r["path"].endswith("/queries/samples"):
                self.counts["query samples"] += len(json.loads(r["body"]))
        return self

    def snapshot(self):
        return dict(self.counts, **{"status polls": len(self.status)})

    def take_sums(self):
        out, self.sums = self.sums, {}
        return out


class Rig:
    """The test server with its load and collections, the cloud and aggregator peers, and the
    agent with the profiler source, in one working directory."""

    def __init__(self, binary, keep=False):
        self.binary, self.keep = binary, keep
        self.work = tempfile.mkdtemp(prefix="qx-bench-")
        self.procs = []
        self.agent = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def spawn(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def start_peers(self):
        self.mongo = self.spawn([PY, "-B", os.path.join(PEERS, "mongo_peer.py"),
                                 "--exit-on-stdin-eof", "--user", "root:" + PASS],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready = json.loads(self.mongo.stdout.readline())
        self.port, self.control = ready["port"], ready["control"]
        cloud = os.path.join(self.work, "cloud")
        os.makedirs(cloud)
        os.makedirs(os.path.join(self.work, "logs"))
        self.spawn([PY, os.path.join(PEERS, "https_peer.py"), "--plain", "--dir", cloud,
                    "--port-file", os.path.join(self.work, "api.port")])
        self.udp = os.path.join(self.work, "udp.jsonl")
        self.spawn([PY, os.path.join(PEERS, "udp_listener.py"), "--port-file",
                    os.path.join(self.work, "udp.port"), "--out", self.udp])
        wait_file(os.path.join(self.work, "api.port"))
        wait_file(os.path.join(self.work, "udp.port"))
        self.delivered = Delivered(self.udp, os.path.join(cloud, "requests.jsonl"))

    call = Mongo.call  # the test server's control requests, on self.control

    def prepare(self, collections):
        """The databases the agent is to find at its start: the load's and the sizes'."""
        status = self.call("GET", "/world")["replies"].get("serverstatus", {})
        if "wiredTiger" not in status:
            raise SystemExit("the test server's serverStatus has no wiredTiger section")
        self.call("POST", "/collection", {"ns": LOAD_DB + ".system.profile", "docs": []})
        if collections:
            self.call("POST", "/sizes", {"db": SIZES_DB, "count": collections})

    def log_path(self):
        return os.path.join(self.work, "logs", "qx-docpulse_%d.log" % HOST)

    def log_text(self):
        try:
            with open(self.log_path(), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start_agent(self, options=(), profiler=True):
        creds = os.path.join(self.work, "creds.json")
        with open(creds, "w") as f:
            json.dump({"host": "127.0.0.1", "port": str(self.port), "user": "root",
                       "pass": PASS, "root": "false"}, f)
        os.chmod(creds, 0o600)
        read = lambda name: open(os.path.join(self.work, name)).read().strip()
        self.agent = self.spawn(
            [self.binary, "--host-id=%d" % HOST, "--api-token=bench-token",
             "--api-uri=http://127.0.0.1:%s" % read("api.port"),
             "--aggr-uri=127.0.0.1:%s" % read("udp.port"), "--fetch-config=false",
             "--credentials-file=" + creds]
            + (["--enable-offhost=profiler"] if profiler else [])
            + ["--log-dir=" + os.path.join(self.work, "logs"),
             "--lock-dir=" + os.path.join(self.work, "locks"), "--run-dir=" + self.work]
            + list(options),
            env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "QX_CONFIG_FILE": ""})
        if profiler:
            self.wait("the profiler poller's start",
                      lambda: "GetProfilerQueryMetrics started" in self.log_text())

    def start_load(self, rate, distinct):
        return self.call("POST", "/load", {"rate": rate, "distinct": distinct, "db": LOAD_DB})

    def generated(self):
        return self.call("GET", "/load").get("generated", 0)

    def wait(self, what, cond, timeout=180):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if cond():
                return
            if self.agent is not None and self.agent.poll() is not None:
                self.keep = True
                raise SystemExit("the agent ended (%d) before %s; its log is in %s"
                                 % (self.agent.returncode, what, self.work))
            time.sleep(0.2)
        self.keep = True
        raise SystemExit("no %s within %d s; see %s" % (what, timeout, self.work))

    def warm_up(self, collections, load=True):
        """Waits until every source of the agent has delivered once."""
        d = self.delivered
        self.wait("status sample", lambda: d.update().status)
        if collections:
            self.wait("sizes of the collections", lambda: d.update().counts["size points"])
        if load:
            self.wait("digest of the load", lambda: d.update().counts["digests"])

    def stop_agent(self):
        """SIGTERM; the agent's exit status and its last "exiting" line."""
        self.agent.terminate()
        rc = self.agent.wait(timeout=30)
        final = [l for l in self.log_text().splitlines() if "exiting on" in l]
        return rc, final[-1].split("] ", 2)[-1] if final else "no final line"

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.keep:
            print("working directory:", self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def print_threads(a, b, elapsed):
    """The agent's threads over the window, from their scheduler statistics (ns resolution)."""
    rows = {}
    for tid, (name, cpu, vol, _) in b.items():
        _, cpu0, vol0, _ = a.get(tid, (name, 0, 0, 0))
        r = rows.setdefault(name, [0, 0, 0])
        r[0] += cpu - cpu0
        r[1] += vol - vol0
        r[2] += 1
    print("qx-docpulse by thread (%.1f s):  %5s %12s %12s" % (elapsed, "count", "cpu ms/s",
                                                             "wakeups/s"))
    for name, (cpu, vol, n) in sorted(rows.items(), key=lambda kv: (-kv[1][0], kv[0])):
        print("  %-30s %5d %12.3f %12.2f" % (name, n, cpu / 1e6 / elapsed, vol / elapsed))
    print("  %-30s %5d %12.3f %12.2f" % ("total", sum(r[2] for r in rows.values()),
                                         sum(r[0] for r in rows.values()) / 1e6 / elapsed,
                                         sum(r[1] for r in rows.values()) / elapsed))


def start_exporter(rig, collect):
    os.makedirs(os.path.join(rig.work, "exporter"))
    env = dict(os.environ,
               MONGODB_URL="mongodb://root:%s@127.0.0.1:%d/admin" % (PASS, rig.port))
    argv = [EXPORTER, "-web.listen-address", "127.0.0.1:0", "-mongodb.collect.oplog=false",
            "-mongodb.collect.replset=false", "-log_dir", os.path.join(rig.work, "exporter")]
    argv += ["-mongodb.collect.%s" % c for c in collect]
    exporter = rig.spawn(argv, env=env)
    return exporter, listening_port(exporter.pid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--binary", default=DEFAULT_BINARY)
    ap.add_argument("--rate", type=int, default=100)
    ap.add_argument("--distinct", type=int, default=100)
    ap.add_argument("--collections", type=int, default=1000)
    ap.add_argument("--exporter-collect", default="")
    ap.add_argument("--agent-option", action="append", default=[])
    ap.add_argument("--status-only", action="store_true")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--warmup", type=float, default=30)
    args = ap.parse_args()
    if args.status_only:
        args.rate, args.collections = 0, 0
    if not shutil.which(EXPORTER):
        sys.exit("%s is not installed (apt-get install %s)" % (EXPORTER, EXPORTER))
    collect = [c for c in args.exporter_collect.split(",") if c]
    if set(collect) - set(EXPORTER_COLLECTORS):
        sys.exit("--exporter-collect: one of %s" % ", ".join(EXPORTER_COLLECTORS))

    with Rig(args.binary, args.keep) as rig:
        rig.start_peers()
        rig.prepare(args.collections)
        started = time.monotonic()
        rig.start_agent(args.agent_option, profiler=not args.status_only)
        if args.rate:
            rig.start_load(args.rate, args.distinct)
        exporter, eport = start_exporter(rig, collect)
        rig.warm_up(args.collections, load=args.rate > 0)
        if "mongodb_up 1" not in scrape(eport):
            sys.exit("the exporter cannot read the test server")
        while time.monotonic() < started + args.warmup:
            scrape(eport)
            time.sleep(1.0)

        pids = {"qx-docpulse": rig.agent.pid, EXPORTER: exporter.pid,
                "test server (python)": rig.mongo.pid}
        cpu0 = {k: cpu_seconds(p) for k, p in pids.items()}
        threads0 = thread_stats(rig.agent.pid)
        got0, gen0 = rig.delivered.update().snapshot(), rig.generated()
        load0 = load_average()
        scrapes, failed, slow = 0, 0, 0
        start = time.monotonic()
        for i in range(args.seconds):
            t = time.monotonic()
            body = scrape(eport)
            scrapes += 1
            failed += "mongodb_up 1" not in body
            slow += time.monotonic() - t > 1.0
            rig.delivered.update()
            time.sleep(max(0.0, start + i + 1 - time.monotonic()))
        elapsed = time.monotonic() - start
        cpu1 = {k: cpu_seconds(p) for k, p in pids.items()}
        threads1 = thread_stats(rig.agent.pid)
        got1, gen1 = rig.delivered.update().snapshot(), rig.generated()
        load1 = load_average()
        rss = {k: [status_kb(p, f) for f in ("VmHWM", "VmRSS", "RssAnon", "RssFile")]
               for k, p in pids.items()}

        if args.agent_option:
            print("agent options: " + " ".join(args.agent_option))
        if args.status_only:
            print("status only: the agent without its profiler source")
        print("window %.0f s; load %d op/s over %d shapes, %d sized collections; exporter "
              "collectors: serverStatus%s" % (elapsed, args.rate, args.distinct,
                                               args.collections,
                                               "".join("," + c for c in collect)))
        print("load average: %s at the start, %s at the end (%d processors)"
              % (load0, load1, os.cpu_count()))
        print("processor time from /proc/<pid>/stat (clock tick %.0f ms)" % (1000.0 / TICK))
        print("%-32s %10s %8s %11s %10s %10s %10s" % ("", "cpu ms/s", "cpu %", "peak RSS",
                                                      "RSS now", "anon", "file"))
        per = {}
        for k in pids:
            per[k] = (cpu1[k] - cpu0[k]) / elapsed
            print("%-32s %10.2f %7.2f%% %8.1f MB %7.1f MB %7.1f MB %7.1f MB"
                  % ((k, per[k] * 1000, per[k] * 100) + tuple(v / 1024 for v in rss[k])))
        print_threads(threads0, threads1, elapsed)
        print("in the window: the load made %d operations; the agent delivered %s"
              % (gen1 - gen0, ", ".join("%d %s" % (got1[k] - got0[k], k) for k in sorted(got1))))
        print("exporter: %d scrapes, %d slower than a second%s" % (
            scrapes, slow, ", %d with mongodb_up 0" % failed if failed else ""))
        agent, exp = per["qx-docpulse"], per[EXPORTER]
        if agent > 0:
            print("processor time per second: the agent uses 1/%.1f of the exporter's "
                  "(aim: 1/3 or less); anonymous memory %.1f MB (aim: 8 MB or less)"
                  % (exp / agent, rss["qx-docpulse"][2] / 1024))
        else:
            print("processor time per second: the agent's is below the clock tick")
        rc, line = rig.stop_agent()
        print("agent stopped: status %d, %s" % (rc, line))


if __name__ == "__main__":
    main()
