#!/usr/bin/python3
"""Idle cost of the running agent: processor time, wake-ups and memory of qx-docpulse with no
database, against the local cloud peer (HTTPS) and the UDP aggregator listener.

Usage (Debian's python3):

  bench/idle_cost.py [--binary build/src/agents/qx-docpulse/qx-docpulse] [--seconds 60]
                     [--warmup 5] [--plain] [--keep]

  --binary   the agent to start (default: the build tree's program)
  --seconds  length of the measured window (default 60)
  --warmup   seconds to let the agent settle after its first check-in (default 5)
  --plain    plain HTTP to the cloud peer instead of HTTPS
  --keep     keep the working directory (log file, peers' records) and print its path

The window is measured from every thread's scheduler statistics: /proc/<pid>/task/*/schedstat
(time on the processor) and the voluntary and involuntary context switches of
/proc/<pid>/task/*/status. A voluntary switch is a thread going to sleep, so each one is one
wake-up later. Memory comes from /proc/<pid>/smaps_rollup (private = Private_Clean +
Private_Dirty) and /proc/<pid>/smaps ([heap]). Threads that end inside the window are counted
up to their last reading; the process-wide processor time of /proc/<pid>/stat, which keeps
ended threads, is printed beside it.
"""

import argparse
import collections
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "peers")
PYTHON = "/usr/bin/python3"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def read(path):
    with open(path) as f:
        return f.read()


def wait_for(cond, what, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise SystemExit("idle_cost: no " + what)


def thread_stats(pid):
    """tid -> (name, cpu ns, voluntary switches, involuntary switches)."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            cpu_ns = int(read(os.path.join(base, tid, "schedstat")).split()[0])
            fields = {}
            for line in read(os.path.join(base, tid, "status")).splitlines():
                k, _, v = line.partition(":")
                fields[k] = v.strip()
        except (FileNotFoundError, ProcessLookupError):
            continue  # ended between the listing and the reading
        out[int(tid)] = (fields.get("Name", "?"), cpu_ns,
                         int(fields.get("voluntary_ctxt_switches", 0)),
                         int(fields.get("nonvoluntary_ctxt_switches", 0)))
    return out


def process_cpu_ns(pid):
    fields = read("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()
    utime, stime = int(fields[11]), int(fields[12])
    return (utime + stime) * 1e9 / CLK_TCK


def memory(pid):
    roll = {}
    for line in read("/proc/%d/smaps_rollup" % pid).splitlines()[1:]:
        k, _, v = line.partition(":")
        parts = v.split()
        if parts and parts[-1] == "kB":
            roll[k] = int(parts[0])
    heap = 0
    in_heap = False
    for line in read("/proc/%d/smaps" % pid).splitlines():
        if not line.split()[0].endswith(":"):  # a mapping's header line
            in_heap = line.rstrip().endswith("[heap]")
            continue
        if in_heap and line.startswith("Rss:"):
            heap += int(line.split()[1])
    return {
        "private": roll.get("Private_Clean", 0) + roll.get("Private_Dirty", 0),
        "anonymous": roll.get("Anonymous", 0),
        "heap": heap,
        "rss": roll.get("Rss", 0),
    }


def measure(pid, seconds):
    t0 = time.monotonic()
    a = thread_stats(pid)
    pa = process_cpu_ns(pid)
    seen = dict(a)  # the last reading of every thread, ended ones included
    deadline = t0 + seconds
    while time.monotonic() < deadline:
        time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
        seen.update(thread_stats(pid))
    b = thread_stats(pid)
    pb = process_cpu_ns(pid)
    elapsed = time.monotonic() - t0
    seen.update(b)
    rows = collections.OrderedDict()
    for tid in sorted(seen):
        name, cpu, vol, invol = seen[tid]
        n0, cpu0, vol0, invol0 = a.get(tid, (name, 0, 0, 0))
        r = rows.setdefault(name, [0, 0, 0, 0])
        r[0] += 1
        r[1] += cpu - cpu0
        r[2] += vol - vol0
        r[3] += invol - invol0
    started = sorted(set(seen) - set(a))
    ended = sorted(set(seen) - set(b))
    return rows, elapsed, (pb - pa), started, ended


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "src", "agents", "qx-docpulse",
                                                     "qx-docpulse"))
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=5)
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="qx-idle-")
    procs = []
    try:
        peer_dir = os.path.join(tmp, "peer")
        os.makedirs(peer_dir)
        logs = os.path.join(tmp, "logs")
        os.makedirs(logs)
        api_cmd = [PYTHON, os.path.join(PEERS, "https_peer.py"), "--dir", peer_dir,
                   "--port-file", os.path.join(tmp, "api.port")]
        if args.plain:
            api_cmd.append("--plain")
        procs.append(subprocess.Popen(api_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        procs.append(subprocess.Popen([PYTHON, os.path.join(PEERS, "udp_listener.py"), "--port-file",
                                       os.path.join(tmp, "udp.port"), "--out", os.devnull],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for f in ("api.port", "udp.port"):
            path = os.path.join(tmp, f)
            wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, f)
        api_port = int(read(os.path.join(tmp, "api.port")))
        udp_port = int(read(os.path.join(tmp, "udp.port")))
        scheme = "http" if args.plain else "https"
        agent_args = [args.binary, "--host-id=42", "--api-token=idle-bench-token",
                      "--api-uri=%s://127.0.0.1:%d" % (scheme, api_port),
                      "--aggr-uri=127.0.0.1:%d" % udp_port, "--log-dir=" + logs,
                      "--lock-dir=" + os.path.join(tmp, "locks"), "--run-dir=" + tmp]
        if not args.plain:
            agent_args.append("--skip-certs")  # the peer's certificate is a throw-away one
        env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "QX_CONFIG_FILE": ""}
        agent = subprocess.Popen(agent_args, env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        procs.append(agent)
        log = os.path.join(logs, "qx-docpulse_42.log")
        wait_for(lambda: agent.poll() is None and os.path.exists(log) and
                 "checkin OK" in read(log) and "Using aggregator URI" in read(log),
                 "check-in and aggregator in the agent's log")
        time.sleep(args.warmup)

        rows, elapsed, process_ns, started, ended = measure(agent.pid, args.seconds)
        mem = memory(agent.pid)

        total_cpu = sum(r[1] for r in rows.values())
        total_vol = sum(r[2] for r in rows.values())
        total_invol = sum(r[3] for r in rows.values())
        print("qx-docpulse idle, no database, %.1f s window (%s cloud peer)" %
              (elapsed, "HTTP" if args.plain else "HTTPS"))
        print("%-16s %7s %12s %12s %12s" % ("thread", "count", "cpu ms/s", "wakeups/s",
                                             "preempt/s"))
        for name, (count, cpu, vol, invol) in sorted(rows.items(), key=lambda kv: -kv[1][1]):
            print("%-16s %7d %12.3f %12.2f %12.2f" % (name, count, cpu / 1e6 / elapsed,
                                                      vol / elapsed, invol / elapsed))
        print("%-16s %7d %12.3f %12.2f %12.2f" % ("total", sum(r[0] for r in rows.values()),
                                                  total_cpu / 1e6 / elapsed, total_vol / elapsed,
                                                  total_invol / elapsed))
        print("process cpu (/proc/<pid>/stat, tick resolution): %.3f ms/s" %
              (process_ns / 1e6 / elapsed))
        if started or ended:
            print("threads started in the window: %d, ended: %d" % (len(started), len(ended)))
        print("memory: private %.1f MB (anonymous %.1f MB, [heap] %.1f MB), total RSS %.1f MB" %
              (mem["private"] / 1024, mem["anonymous"] / 1024, mem["heap"] / 1024,
               mem["rss"] / 1024))

        agent.send_signal(signal.SIGTERM)
        rc = agent.wait(timeout=10)
        final = [l for l in read(log).splitlines() if "exiting on" in l]
        print("stopped: status %d, %s" % (rc, final[-1].split("] ", 2)[-1] if final else "no final line"))
    finally:
        end_run(procs, tmp, args.keep)


def end_run(procs, work, keep):
    """Kills what is still running of `procs`; keeps the working directory `work` (and says
    where) or removes it."""
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    if keep:
        print("working directory:", work)
    else:
        subprocess.run(["rm", "-rf", work])


def wait_for(cond, what, timeout=30):
    """What `cond` gives once it is true, polled for at most `timeout` seconds."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = cond()
        if got:
            return got
        time.sleep(0.05)
    raise SystemExit("%s: no %s" % (os.path.basename(sys.argv[0]), what))


if __name__ == "__main__":
    sys.exit(main())
