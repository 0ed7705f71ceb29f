#!/usr/bin/env bash
# Shows the agent at work without a MongoDB server: starts the bundled MongoDB test server
# (a real serverStatus reply whose counters move each second), a recording cloud API and a
# UDP listener in place of the aggregator, runs the agent against them for SECONDS (default
# 10), then prints what arrived: the server-status metrics per second, grouped by section,
# and the requests the cloud received.
#
#   scripts/demo.sh [SECONDS] [--all]     --all: every metric, not only those that moved
#
# Everything listens on 127.0.0.1 and ends with the script. Builds the agent first (as
# scripts/run.sh does) unless QX_BINARY names one.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_TO_RUN=10
ALL=""
for arg in "$@"; do
  case "$arg" in
    --all) ALL="--all" ;;
    ''|*[!0-9]*) echo "usage: scripts/demo.sh [SECONDS] [--all]" >&2; exit 2 ;;
    *) SECONDS_TO_RUN="$arg" ;;
  esac
done
[ "$SECONDS_TO_RUN" -ge 1 ] || { echo "SECONDS must be at least 1" >&2; exit 2; }

PY=/usr/bin/python3  # Debian's, which has the test server's packages
if [ -z "${QX_BINARY:-}" ]; then
  bash scripts/install-deps.sh >/dev/null
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target qx-docpulse >/dev/null
  QX_BINARY=build/src/agents/qx-docpulse/qx-docpulse
fi

WORK="$(mktemp -d -t qx-demo.XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_file() {
  for _ in $(seq 200); do [ -s "$1" ] && return 0; sleep 0.05; done
  echo "demo: $2 did not start" >&2
  exit 1
}

PASS="demo-$RANDOM$RANDOM"
mkfifo "$WORK/mongo.in"
exec 7<>"$WORK/mongo.in"  # the test server ends when this pipe closes
"$PY" -B tests/peers/mongo_peer.py --world standalone-6.0 --user "root:$PASS" \
  --exit-on-stdin-eof <&7 >"$WORK/mongo.ready" 2>"$WORK/mongo.err" &
PIDS+=($!)
mkdir "$WORK/cloud" "$WORK/logs"
"$PY" tests/peers/https_peer.py --plain --dir "$WORK/cloud" --port-file "$WORK/api.port" \
  >/dev/null 2>&1 &
PIDS+=($!)
"$PY" tests/peers/udp_listener.py --port-file "$WORK/udp.port" --out "$WORK/udp.jsonl" \
  >/dev/null 2>&1 &
PIDS+=($!)
wait_file "$WORK/mongo.ready" "the MongoDB test server"
wait_file "$WORK/api.port" "the cloud peer"
wait_file "$WORK/udp.port" "the UDP listener"
MONGO_PORT="$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$WORK/mongo.ready")"

umask 077
printf '{"host": "127.0.0.1", "port": "%s", "user": "root", "pass": "%s", "root": "false"}\n' \
  "$MONGO_PORT" "$PASS" >"$WORK/creds.json"

echo "running the agent for $SECONDS_TO_RUN s against the MongoDB test server on 127.0.0.1:$MONGO_PORT ..."
"$QX_BINARY" --host-id=42 --api-token=demo-token \
  --api-uri="http://127.0.0.1:$(cat "$WORK/api.port")" \
  --aggr-uri="127.0.0.1:$(cat "$WORK/udp.port")" \
  --fetch-config=false --credentials-file="$WORK/creds.json" \
  --log-dir="$WORK/logs" --lock-dir="$WORK/locks" --run-dir="$WORK" >/dev/null 2>&1 &
AGENT=$!
PIDS+=($AGENT)
# Count the seconds from the first status sample, so the start-up does not eat into them.
for _ in $(seq 600); do
  grep -q '"mongo.status.uptime"' "$WORK/udp.jsonl" 2>/dev/null && break
  kill -0 "$AGENT" 2>/dev/null || break
  sleep 0.05
done
sleep "$SECONDS_TO_RUN"
kill -TERM "$AGENT" 2>/dev/null || true
rc=0
wait "$AGENT" || rc=$?
echo "the agent ended with status $rc"
echo

"$PY" - "$WORK" $ALL <<'EOF'
import json, os, sys

work, show_all = sys.argv[1], "--all" in sys.argv[2:]
prefix = "mongo.status."

by_second = {}
udp = os.path.join(work, "udp.jsonl")
for line in open(udp) if os.path.exists(udp) else []:
    rec = json.loads(line)
    if rec.get("form") != "packed":
        continue
    for p in rec["points"]:
        if p["name"].startswith(prefix):
            by_second.setdefault(rec["ts"], {})[p["name"]] = (p["type"], p["value"])

def fmt(v):
    if isinstance(v, str):
        return v
    if v == int(v) and abs(v) < 1e15:
        return str(int(v))
    return "%.6g" % v

seconds = sorted(by_second)
if not seconds:
    print("no server-status datagrams arrived; the agent's log:")
    logs = os.path.join(work, "logs")
    for name in sorted(os.listdir(logs)):
        sys.stdout.write(open(os.path.join(logs, name)).read()[-4000:])
else:
    names = sorted(set().union(*(by_second[s] for s in seconds)))
    print("Server-status metrics at the aggregator: %d seconds (%d .. %d), %d names"
          % (len(seconds), seconds[0], seconds[-1], len(names)))
    print("(%s, grouped by section; +N: seconds after the first sample; type g gauge, d counter)"
          % ("every metric" if show_all else "the metrics whose values moved"))
    sections = {}
    for n in names:
        rest = n[len(prefix):]
        sections.setdefault(rest.split(".")[0], []).append(n)
    head = "".join("%12s" % ("+%d" % (s - seconds[0])) for s in seconds)
    for section in sorted(sections):
        moving, still = [], []
        for n in sections[section]:
            vals = [by_second[s].get(n, (None, "-")) for s in seconds]
            typ = next((t for t, _ in vals if t), "?")
            shown = show_all or len({v for _, v in vals}) > 1
            (moving if shown else still).append((n[len(prefix):], typ, vals))
        print()
        title = "[%s] %d metric%s" % (section, len(sections[section]),
                                      "" if len(sections[section]) == 1 else "s")
        if not moving:
            name, _, vals = still[0]
            print("%s, unchanged (e.g. %s = %s)" % (title, name, fmt(vals[-1][1])))
            continue
        width = max(len(title), max(len(m[0]) + 4 for m in moving))
        print("%-*s %s" % (width, title, head))
        for name, typ, vals in moving:
            print("  %-*s %s %s" % (width - 4, name, typ, "".join("%12s" % fmt(v) for _, v in vals)))
        if still:
            name, _, vals = still[0]
            print("  ... %d more, unchanged over the run (e.g. %s = %s)"
                  % (len(still), name, fmt(vals[-1][1])))

print()
reqs = []
path = os.path.join(work, "cloud", "requests.jsonl")
for line in open(path) if os.path.exists(path) else []:
    reqs.append(json.loads(line))
print("Cloud requests: %d" % len(reqs))
counts = {}
for r in reqs:
    key = "%s %s" % (r["method"], r["path"])
    counts[key] = counts.get(key, 0) + 1
for key in sorted(counts):
    print("  %4d  %s" % (counts[key], key))
for r in reqs:
    if r["method"] == "POST" and r["path"] == "/v2/events":
        try:
            e = json.loads(r["body"])
            print("  event: %s [%s] %s" % (e.get("type"), e.get("level"), e.get("message")))
        except ValueError:
            pass
EOF
