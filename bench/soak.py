#!/usr/bin/python3
"""The agent for a long run under ten times the steady load of bench/exporter_compare.py: its
memory each minute, and the agent's own counters of drops and throughput, to show that nothing
in it grows without bound.

Usage (Debian's python3):

  /usr/bin/python3 bench/soak.py [--minutes 30] [--binary PATH] [--rate 1000]
      [--distinct 1000] [--collections 1000] [--agent-option OPT]... [--keep]

  --minutes      length of the run after the warm-up (default 30)
  --binary       the agent (default: the build tree's program)
  --rate         operations a second of the test server's load (default 1000)
  --distinct     distinct query shapes of the load (default 1000)
  --collections  collections with sizes in the database "sizes" (default 1000)
  --agent-option one more option for the agent (e.g. --agent-option=--max-tag-slots=1000)
  --keep         keep the working directory (logs, peers' records) and print its path

The set-up is exporter_compare.py's Rig without the exporter: the test server with its load
and collections, the cloud and aggregator peers, the agent with the profiler source. After the
warm-up (every source has delivered once) it prints one line a minute:
  RSS and peak RSS (VmRSS, VmHWM) of the agent, its anonymous and file-backed parts (RssAnon,
  RssFile), its processor time per second in that minute,
  the test server's (one Python process: near 1000 ms/s it is the limit), the load's
  operations made in the minute and the agent's "agents.<A>.queries.tput" (operations it took
  in, a running count) gained in the minute, the digests, query samples and per-query points
  it delivered, its "agents.<A>.dropped_ticks" (ticks dropped by late tasks, a running count),
  and the 1-minute load average.
At the end: the RSS curve's first, last and largest values, the growth over the second half,
every "agents.*" gauge the agent sent (the last value), the lines of its log that speak of a
queue, a drop or a discard, and its exit on SIGTERM.
"""

import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exporter_compare import (DEFAULT_BINARY, Rig, cpu_seconds, load_average,  # noqa: E402
                              peak_rss_kb, status_kb)

AGENT = "agents.qx_docpulse."
WORRY = re.compile(r"queue|drop|discard|full|too many|abort", re.I)


def minute_row(rig, prev, now_t):
    """One line of the curve; the readings it was computed from, for the next one."""
    d = rig.delivered.update()
    snap = d.snapshot()
    cur = {"t": now_t, "agent cpu": cpu_seconds(rig.agent.pid),
           "server cpu": cpu_seconds(rig.mongo.pid), "generated": rig.generated(),
           "tput": d.gauges.get(AGENT + "queries.tput", 0),
           "dropped": d.gauges.get(AGENT + "dropped_ticks", 0), **snap}
    dt = cur["t"] - prev["t"]
    cur["rss"], cur["hwm"] = status_kb(rig.agent.pid, "VmRSS"), peak_rss_kb(rig.agent.pid)
    cur["anon"] = status_kb(rig.agent.pid, "RssAnon")
    cur["file"] = status_kb(rig.agent.pid, "RssFile")
    line = ("%4d %8.2f %8.2f %8.2f %8.2f %9.2f %10.1f %8d %8d %7d %7d %8d %7d  %s" % (
        round((cur["t"] - rig.t0) / 60), cur["rss"] / 1024, cur["hwm"] / 1024,
        cur["anon"] / 1024, cur["file"] / 1024,
        (cur["agent cpu"] - prev["agent cpu"]) * 1000 / dt,
        (cur["server cpu"] - prev["server cpu"]) * 1000 / dt,
        cur["generated"] - prev["generated"], cur["tput"] - prev["tput"],
        cur["digests"] - prev["digests"], cur["query samples"] - prev["query samples"],
        cur["query points"] - prev["query points"], cur["dropped"],
        load_average().split()[0]))
    return line, cur


HEADER = ("%4s %8s %8s %8s %8s %9s %10s %8s %8s %7s %7s %8s %7s  %s" % (
    "min", "RSS MB", "peak MB", "anon MB", "file MB", "cpu ms/s", "server ms/s", "load ops", "taken", "digests",
    "samples", "q points", "dropped", "loadavg"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=int, default=30)
    ap.add_argument("--binary", default=DEFAULT_BINARY)
    ap.add_argument("--rate", type=int, default=1000)
    ap.add_argument("--distinct", type=int, default=1000)
    ap.add_argument("--collections", type=int, default=1000)
    ap.add_argument("--agent-option", action="append", default=[])
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    with Rig(args.binary, args.keep) as rig:
        rig.start_peers()
        rig.prepare(args.collections)
        rig.start_agent(args.agent_option)
        rig.start_load(args.rate, args.distinct)
        rig.warm_up(args.collections)
        print("soak: load %d op/s over %d shapes, %d sized collections, %d minutes; "
              "%d processors, load average %s" % (args.rate, args.distinct, args.collections,
                                                  args.minutes, os.cpu_count(), load_average()),
              flush=True)
        if args.agent_option:
            print("agent options: " + " ".join(args.agent_option))
        print(HEADER, flush=True)
        rig.t0 = time.monotonic()
        _, prev = minute_row(rig, {"t": rig.t0 - 1, "agent cpu": 0, "server cpu": 0,
                                   "generated": 0, "tput": 0, "digests": 0,
                                   "query samples": 0, "query points": 0}, rig.t0)
        first = prev
        curve = [prev]
        for m in range(1, args.minutes + 1):
            while time.monotonic() < rig.t0 + 60 * m:
                time.sleep(min(5.0, max(0.0, rig.t0 + 60 * m - time.monotonic())))
                rig.delivered.update()  # keeps each read of the records small
                if rig.agent.poll() is not None:
                    rig.keep = True
                    sys.exit("the agent ended (%d); see %s" % (rig.agent.returncode, rig.work))
            line, prev = minute_row(rig, prev, time.monotonic())
            curve.append(prev)
            print(line, flush=True)

        rss = [c["rss"] for c in curve]
        half = curve[len(curve) // 2]
        print("RSS: %.2f MB after the warm-up, %.2f MB at the end, %.2f MB at most; "
              "over the second half %+.2f MB; peak RSS %.2f MB"
              % (rss[0] / 1024, rss[-1] / 1024, max(rss) / 1024,
                 (prev["rss"] - half["rss"]) / 1024, prev["hwm"] / 1024))
        anon = [c["anon"] for c in curve]
        print("RssAnon: %.2f MB after the warm-up, %.2f MB at the end, %.2f MB at most; "
              "over the second half %+.2f MB; RssFile %.2f MB at the end"
              % (anon[0] / 1024, anon[-1] / 1024, max(anon) / 1024,
                 (prev["anon"] - half["anon"]) / 1024, prev["file"] / 1024))
        print("agent processor time: %.2f ms/s over the run"
              % ((prev["agent cpu"] - first["agent cpu"]) * 1000 / (prev["t"] - first["t"])))
        span = prev["t"] - first["t"]
        print("over %.0f s: the load made %d operations (%.0f/s), the agent took in %d "
              "(%.0f/s); %d digests, %d query samples, %d per-query points"
              % (span, prev["generated"] - first["generated"],
                 (prev["generated"] - first["generated"]) / span, prev["tput"] - first["tput"],
                 (prev["tput"] - first["tput"]) / span, prev["digests"] - first["digests"],
                 prev["query samples"] - first["query samples"],
                 prev["query points"] - first["query points"]))
        print("the agent's own gauges (last value):")
        for name, v in sorted(rig.delivered.gauges.items()):
            print("  %-60s %s" % (name, v))
        worries = [l for l in rig.log_text().splitlines() if WORRY.search(l)]
        print("log lines on queues, drops, discards, limits: %d" % len(worries))
        for l in worries[:20]:
            print("  " + l)
        rc, line = rig.stop_agent()
        print("agent stopped: status %d, %s" % (rc, line))


if __name__ == "__main__":
    main()
