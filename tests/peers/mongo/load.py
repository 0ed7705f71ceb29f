"""A steady load on the test server: its profiler, its log and its currentOp move as a busy
server's do.

Control route (registered in mongo_peer.py):
  POST /load {"rate": n, "distinct": k? (5), "db": name? ("loadtest"), "seconds": s?}
        from now on, every second n operations over k distinct query shapes (find, update and
        aggregate; shape j filters on its own field, "f" and letters: fa, fb, .., fz, faa, ..,
        in its own collection, the field after a collection's name, e.g. "ordersfa"; each
        operation with its own literal values). Each operation is stamped with the current time and
        appears at once as
          - an entry of "<db>.system.profile" (a real entry of the same kind, its command,
            namespace, time and counters replaced; the newest max(1024, 10 n) are kept, as a
            capped collection keeps them),
          - a "Slow query" line of getLog "global" (the log feed of getlog.py: its times only
            increase, so no two lines share one),
          - an operation of currentOp (those of the last tenth of a second).
        "seconds": the load ends by itself after s seconds. {"rate": 0} ends it.
        Answers {"ok": true, "rate", "distinct", "db"}.
  GET /load  {"active", "rate", "distinct", "db", "generated": n, "fields": [the filtered
        field of each shape], "collections": [the collection of each shape]}.
  POST /backlog {"operations": n, "distinct": k? (5), "db": name? ("loadtest"), "bytes": b?}
        the currentOp of a server that fell behind its load: n operations of the load's
        shapes in progress at once (in neither the profiler nor the log), each at least b
        bytes long (a "comment" of its command pads it). They replace the operations of
        currentOp, as the next slice of a load does; {"operations": 0} lists none.
        Answers {"ok": true, "operations": n, "bytes": the BSON bytes of them all}.
"""

import copy
import datetime
import json
import threading
import time

import bson

from . import getlog, profiler

SLICES = 10  # wake-ups per second: operations are spread over the second
COLLECTIONS = ("orders", "customers", "events")
KINDS = ("find", "update", "aggregate")
CURRENT_OP_NS = "admin.$cmd.currentOp"
# Stamps lie a little ahead of the clock, so that an entry is never older than a read that
# ended before it was stored.
AHEAD_MS = 200

_LOCK = threading.Lock()


def field(j):
    """The field shape j filters on: letters only, as a digest keeps no digit of a name."""
    name = ""
    while True:
        name = chr(ord("a") + j % 26) + name
        j //= 26
        if j == 0:
            return "f" + name
        j -= 1


def _shape(j):
    """(kind, collection, field) of shape j. Each shape has its own collection too: a profiled
    update's digest names only its collection. No separator before the field: a digest turns
    a hex-looking word after "_" (as "fb" in "customers_fb") into "?"."""
    name = field(j)
    return KINDS[j % len(KINDS)], COLLECTIONS[j % len(COLLECTIONS)] + name, name


def _command(db, j, value):
    kind, coll, name = _shape(j)
    flt = {name: {"$gt": value}}
    if kind == "find":
        return {"find": coll, "filter": flt, "$db": db}
    if kind == "update":
        # As the profiler records an update: the statement alone, without its collection.
        return {"q": flt, "u": {"$set": {name: value}}, "multi": False, "upsert": False}
    return {"aggregate": coll, "pipeline": [{"$match": flt}], "cursor": {}, "$db": db}


def _current_op(db, seq, distinct):
    """The currentOp entry of the load's operation `seq` (its command, client and times)."""
    j = seq % distinct
    kind, coll, _ = _shape(j)
    ns = "%s.%s" % (db, coll)
    millis = 1 + seq % 50
    op = "query" if kind == "find" else "update" if kind == "update" else "command"
    return {"type": "op", "opid": seq + 1, "active": True, "op": op, "ns": ns,
            "command": _command(db, j, seq * 7 + 1), "desc": "conn%d" % (100 + j),
            "client": "127.0.0.1:%d" % (40000 + j), "appName": "load", "secs_running": 0,
            "microsecs_running": millis * 1000, "waitingForLock": False}


def _iso(ms):
    t = profiler._at(ms)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03d+00:00" % (ms % 1000)


class Load:
    def __init__(self, server, rate, distinct, db, seconds):
        if rate < 0 or distinct < 1:
            raise ValueError("rate >= 0 and distinct >= 1 wanted")
        if not db or "." in db:
            raise ValueError("a database name without a dot is needed, got %r" % db)
        self.server, self.rate, self.distinct, self.db = server, rate, distinct, db
        self.seconds = seconds or None
        self.stop = threading.Event()
        self.generated = 0
        self.last_ms = 0
        self.cap = max(1024, 10 * rate)
        self.profile = []
        real = profiler._entries(server)
        self.templates = {"find": next(e for e in real if e["op"] == "query"),
                          "update": next(e for e in real if e["op"] == "update")}
        self.templates["aggregate"] = dict(self.templates["find"], op="command")
        self.thread = threading.Thread(target=self._run, name="load", daemon=True)

    def _stamp(self):
        ms = max(int(time.time() * 1000) + AHEAD_MS, self.last_ms + 1)
        self.last_ms = ms
        return ms

    def _op(self, seq):
        j = seq % self.distinct
        value = seq * 7 + 1
        ms = self._stamp()
        kind, coll, _ = _shape(j)
        cmd = _command(self.db, j, value)
        ns = "%s.%s" % (self.db, coll)
        millis = 1 + seq % 50
        entry = copy.deepcopy(self.templates[kind])
        entry.update({"ns": ns, "command": cmd, "ts": profiler._at(ms), "millis": millis,
                      "docsExamined": value % 1000, "keysExamined": value % 1000})
        attr = {"type": "update" if kind == "update" else "command", "ns": ns,
                "appName": "load", "command": dict(cmd, **{"$db": self.db}),
                "planSummary": "COLLSCAN", "keysExamined": 0, "docsExamined": value % 1000,
                "numYields": 0, "nreturned": 1, "reslen": 100 + j, "locks": {},
                "remote": "127.0.0.1:%d" % (40000 + j), "protocol": "op_msg",
                "durationMillis": millis}
        line = json.dumps({"t": {"$date": _iso(ms)}, "s": "I", "c": "COMMAND", "id": 51803,
                           "ctx": "conn%d" % (100 + j), "msg": "Slow query", "attr": attr},
                          separators=(",", ":"))
        return entry, line, _current_op(self.db, seq, self.distinct)

    def _emit(self, count):
        ops = [self._op(self.generated + i) for i in range(count)]
        self.generated += count
        self.profile.extend(e for e, _, _ in ops)
        del self.profile[:-self.cap]
        self.server.set_collection("%s.system.profile" % self.db, list(self.profile), False)
        self.server.set_collection(CURRENT_OP_NS, [c for _, _, c in ops], False)
        with getlog._LOCK:
            feed = getattr(self.server, "getlog_feed", None)
            if feed is not None:
                feed.lines.extend(l for _, l, _ in ops)

    def _run(self):
        start = time.monotonic()
        while True:
            # The operations due by now, counted from the start and from the clock rather than
            # from the wake-ups: a late wake-up catches up, and a timed load ends with exactly
            # rate x seconds operations.
            elapsed = time.monotonic() - start
            if self.seconds is not None:
                elapsed = min(elapsed, self.seconds)
            due = int(self.rate * elapsed) - self.generated
            if due > 0:
                self._emit(due)
            if self.seconds is not None and elapsed >= self.seconds:
                break
            if self.stop.wait(1.0 / SLICES):
                break

    def status(self):
        return {"active": self.thread.is_alive(), "rate": self.rate, "distinct": self.distinct,
                "db": self.db, "generated": self.generated,
                "fields": [field(j) for j in range(self.distinct)],
                "collections": [_shape(j)[1] for j in range(self.distinct)]}


def _current(server):
    return getattr(server, "load", None)


def _end(server):
    load = _current(server)
    if load is not None:
        load.stop.set()
        load.thread.join()
        server.load = None


def control_set(server, body):
    rate = int(body.get("rate", 0))
    with _LOCK:
        _end(server)
        if rate == 0:
            return {"ok": True, "rate": 0}
        load = Load(server, rate, int(body.get("distinct", 5)), body.get("db", "loadtest"),
                    float(body.get("seconds") or 0))
        with getlog._LOCK:
            if getattr(server, "getlog_feed", None) is None:
                server.getlog_feed = getlog.Feed(server.catalogue.fixtures_dir,
                                                 {"batch": 1 << 30})
        server.load = load
        load.thread.start()
        return {"ok": True, "rate": load.rate, "distinct": load.distinct, "db": load.db}


def control_get(server, _body):
    with _LOCK:
        load = _current(server)
        return load.status() if load else {"active": False}


def control_backlog(server, body):
    count = int(body.get("operations", 0))
    distinct = int(body.get("distinct", 5))
    db = body.get("db", "loadtest")
    size = int(body.get("bytes", 0))
    if count < 0 or distinct < 1 or size < 0 or not db or "." in db:
        raise ValueError("operations >= 0, distinct >= 1, bytes >= 0 and a database name "
                         "without a dot wanted")
    ops, total = [], 0
    for seq in range(count):
        op = _current_op(db, seq, distinct)
        n = len(bson.encode(op))
        if n < size:
            # The comment's own element (type, name, length, terminator) takes 14 bytes.
            op["command"]["comment"] = "x" * max(0, size - n - 14)
            n = len(bson.encode(op))
        ops.append(op)
        total += n
    server.set_collection(CURRENT_OP_NS, ops, False)
    return {"ok": True, "operations": count, "bytes": total}


ROUTES = {("POST", "/load"): control_set, ("GET", "/load"): control_get,
          ("POST", "/backlog"): control_backlog}
