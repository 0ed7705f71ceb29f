#!/usr/bin/python3
"""The agent beside Debian's prometheus-mongodb-exporter against one MongoDB test server.

Usage (Debian's python3; apt-get install prometheus-mongodb-exporter):

  /usr/bin/python3 bench/exporter_compare.py [--seconds 60] [--binary PATH]

Starts tests/peers/mongo_peer.py (world standalone-6.0, a real serverStatus whose counters move
each second), the recording cloud peer and the UDP listener, then the agent (its one-second
server-status poll) and the exporter (serverStatus only: its replica-set and oplog collectors
are off, so each scrape is one serverStatus, as each poll of the agent is). The exporter is
scraped over HTTP once a second. After both have served their first poll, the measured window
runs for --seconds; then it prints, for each, the polls in the window, the processor time per
poll (user + system of all its threads, from /proc/<pid>/stat) and the peak RSS (VmHWM from
/proc/<pid>/status), and the ratio of the two processor times.

Everything listens on 127.0.0.1; the exporter's port is read from /proc after it bound port 0.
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
from idle_cost import thread_stats  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PEERS = os.path.join(ROOT, "tests", "peers")
PY = "/usr/bin/python3"
EXPORTER = "prometheus-mongodb-exporter"
TICK = os.sysconf("SC_CLK_TCK")
PASS = "bench-pass-%d" % os.getpid()


def cpu_seconds(pid):
    """User plus system time of every thread of `pid`, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def peak_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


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


def status_seconds(udp_path):
    """The seconds of the agent's status samples that reached the aggregator so far."""
    out = set()
    if not os.path.exists(udp_path):
        return out
    with open(udp_path) as f:
        for line in f:
            rec = json.loads(line)
            if rec.get("form") == "packed" and any(
                    p["name"] == "mongo.status.uptime" for p in rec["points"]):
                out.add(rec["ts"])
    return out


def scrape(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as r:
        return r.read().decode()


def print_threads(a, b, elapsed):
    """The agent's threads over the window, from their scheduler statistics (ns resolution)."""
    rows = {}
    for tid, (name, cpu, vol, _) in b.items():
        _, cpu0, vol0, _ = a.get(tid, (name, 0, 0, 0))
        r = rows.setdefault(name, [0, 0])
        r[0] += cpu - cpu0
        r[1] += vol - vol0
    print("qx-docpulse by thread (%.1f s):  %12s %12s" % (elapsed, "cpu ms/s", "wakeups/s"))
    for name, (cpu, vol) in sorted(rows.items(), key=lambda kv: -kv[1][0]):
        if cpu > 0:
            print("  %-30s %12.3f %12.2f" % (name, cpu / 1e6 / elapsed, vol / elapsed))
    print("  %-30s %12.3f %12.2f" % ("total", sum(r[0] for r in rows.values()) / 1e6 / elapsed,
                                     sum(r[1] for r in rows.values()) / elapsed))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "src", "agents",
                                                     "qx-docpulse", "qx-docpulse"))
    args = ap.parse_args()
    if not shutil.which(EXPORTER):
        sys.exit("%s is not installed (apt-get install %s)" % (EXPORTER, EXPORTER))

    work = tempfile.mkdtemp(prefix="qx-bench-")
    keep = False
    procs = []
    try:
        mongo = subprocess.Popen([PY, "-B", os.path.join(PEERS, "mongo_peer.py"),
                                  "--exit-on-stdin-eof", "--user", "root:" + PASS],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        procs.append(mongo)
        port = json.loads(mongo.stdout.readline())["port"]
        os.makedirs(os.path.join(work, "cloud"))
        os.makedirs(os.path.join(work, "logs"))
        for argv in ([PY, os.path.join(PEERS, "https_peer.py"), "--plain", "--dir",
                      os.path.join(work, "cloud"), "--port-file", os.path.join(work, "api.port")],
                     [PY, os.path.join(PEERS, "udp_listener.py"), "--port-file",
                      os.path.join(work, "udp.port"), "--out", os.path.join(work, "udp.jsonl")]):
            procs.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        wait_file(os.path.join(work, "api.port"))
        wait_file(os.path.join(work, "udp.port"))
        creds = os.path.join(work, "creds.json")
        with open(creds, "w") as f:
            json.dump({"host": "127.0.0.1", "port": str(port), "user": "root", "pass": PASS,
                       "root": "false"}, f)
        os.chmod(creds, 0o600)
        udp = os.path.join(work, "udp.jsonl")
        agent = subprocess.Popen(
            [args.binary, "--host-id=42", "--api-token=bench-token",
             "--api-uri=http://127.0.0.1:%s" % open(os.path.join(work, "api.port")).read().strip(),
             "--aggr-uri=127.0.0.1:%s" % open(os.path.join(work, "udp.port")).read().strip(),
             "--fetch-config=false", "--credentials-file=" + creds,
             "--log-dir=" + os.path.join(work, "logs"), "--lock-dir=" + os.path.join(work, "locks"),
             "--run-dir=" + work],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(agent)
        os.makedirs(os.path.join(work, "exporter"))
        env = dict(os.environ, MONGODB_URL="mongodb://root:%s@127.0.0.1:%d/admin" % (PASS, port))
        exporter = subprocess.Popen(
            [EXPORTER, "-web.listen-address", "127.0.0.1:0", "-mongodb.collect.oplog=false",
             "-mongodb.collect.replset=false", "-log_dir", os.path.join(work, "exporter")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(exporter)
        eport = listening_port(exporter.pid)

        # Warm-up: both have served a poll.
        deadline = time.time() + 60
        while time.time() < deadline and not status_seconds(udp):
            time.sleep(0.2)
        if not status_seconds(udp):
            keep = True
            sys.exit("the agent sent no status sample; see its log in " + work)
        if "mongodb_up 1" not in scrape(eport):
            sys.exit("the exporter cannot read the test server")

        agent_cpu0, exp_cpu0 = cpu_seconds(agent.pid), cpu_seconds(exporter.pid)
        threads0 = thread_stats(agent.pid)
        agent_polls0 = len(status_seconds(udp))
        scrapes, failed = 0, 0
        start = time.monotonic()
        for i in range(args.seconds):
            body = scrape(eport)
            scrapes += 1
            failed += "mongodb_up 1" not in body
            time.sleep(max(0.0, start + i + 1 - time.monotonic()))
        agent_cpu1, exp_cpu1 = cpu_seconds(agent.pid), cpu_seconds(exporter.pid)
        threads1 = thread_stats(agent.pid)
        elapsed = time.monotonic() - start
        agent_polls = len(status_seconds(udp)) - agent_polls0
        agent_rss, exp_rss = peak_rss_kb(agent.pid), peak_rss_kb(exporter.pid)

        agent_per = (agent_cpu1 - agent_cpu0) / max(agent_polls, 1)
        exp_per = (exp_cpu1 - exp_cpu0) / max(scrapes, 1)
        print("window: %d s, processor time from /proc (clock tick %.0f ms)"
              % (args.seconds, 1000.0 / TICK))
        print("%-30s %7s %14s %14s %10s" % ("", "polls", "cpu total ms", "cpu/poll ms",
                                           "peak RSS"))
        print("%-30s %7d %14.0f %14.3f %7.1f MB" % ("qx-docpulse", agent_polls,
                                                    (agent_cpu1 - agent_cpu0) * 1000,
                                                    agent_per * 1000, agent_rss / 1024))
        print("%-30s %7d %14.0f %14.3f %7.1f MB" % (EXPORTER, scrapes,
                                                    (exp_cpu1 - exp_cpu0) * 1000,
                                                    exp_per * 1000, exp_rss / 1024))
        print_threads(threads0, threads1, elapsed)
        if failed:
            print("(%d exporter scrapes reported mongodb_up 0)" % failed)
        if agent_per > 0:
            print("processor time per poll: the agent uses 1/%.1f of the exporter's"
                  % (exp_per / agent_per))
        else:
            print("processor time per poll: the agent's is below the clock tick")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
