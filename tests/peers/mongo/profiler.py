"""The profiler's side of the test server: "system.profile" collections filled with the real
profiler entries (their database and times moved where a test needs them), and the reply of
`top` from either real capture.

Reads of these collections are the server's ordinary cursor commands (commands.py: find with
its filter, projection and batch size, getMore, killCursors), so every read is in the record
(GET /commands) with the exact filter and projection it sent.

Control routes (registered in mongo_peer.py):
  POST /profile {"db": name, "ts_ms": [ms, ...], "append": bool?}
        sets (or extends) "<db>.system.profile" with one real entry per time in "ts_ms", going
        round the fixture's entries in order; each copy's "ns" (and its find's "$db") names
        `db` and its "ts" is that time (milliseconds since the Unix epoch, UTC).
  POST /top {"fixture": "datadog" | "percona"}
        answers `top` from that capture until cleared (POST /clear).
"""

import copy
import datetime

from . import fixtures

PROFILE_FIXTURE = ("profile/datadog-system.profile.json", "relaxed-v2")
TOP_FIXTURES = {
    "datadog": ("top/datadog-top.json", "legacy-ext"),
    "percona": ("top/percona-exporter-top_status.json", "shell-json"),
}


def _entries(server):
    rel, dialect = PROFILE_FIXTURE
    return fixtures.load(server.catalogue.fixtures_dir, rel, dialect)


def _at(ms):
    return datetime.datetime.fromtimestamp(ms / 1000.0, tz=datetime.timezone.utc)


def profile(server, body):
    db = body["db"]
    if not db or "." in db:
        raise ValueError("a database name without a dot is needed, got %r" % db)
    real = _entries(server)
    docs = []
    for i, ms in enumerate(body.get("ts_ms") or []):
        doc = copy.deepcopy(real[i % len(real)])
        coll = doc["ns"].split(".", 1)[1]
        doc["ns"] = "%s.%s" % (db, coll)
        if isinstance(doc.get("command"), dict) and "$db" in doc["command"]:
            doc["command"]["$db"] = db
        doc["ts"] = _at(int(ms))
        docs.append(doc)
    server.set_collection("%s.system.profile" % db, docs, bool(body.get("append")))
    return {"ok": True, "count": len(docs)}


def top(server, body):
    rel, dialect = TOP_FIXTURES[body["fixture"]]
    doc = fixtures.load(server.catalogue.fixtures_dir, rel, dialect)
    server.add_script({"command": "top", "reply": fixtures.canonical(doc)})
    return {"ok": True}


ROUTES = {
    ("POST", "/profile"): profile,
    ("POST", "/top"): top,
}
