#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_mongodigest: real commands from tests/fixtures/real
(PROVENANCE.md there) converted to raw BSON, one document per file named by its content hash.

Sources: the commands and filters of profile/datadog-system.profile.json, the commands of
currentop/datadog-currentOp-aggregate-standalone.json, and one command per distinct shape of
the slow queries in log-json/hatchet-sample-mongod-6.0.11.log.gz (with the update and delete
statements folded back into their commands as the driver sent them).

Run with Debian's python3 (python3-pymongo's bson):
    PATH="$(getconf PATH)" python3 make_seeds.py <fixtures-dir>
"""
import gzip
import hashlib
import json
import os
import sys

from bson import BSON, json_util

here = os.path.dirname(os.path.abspath(__file__))
fixtures = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../../../../../../tests/fixtures/real")
out_dir = os.path.join(here, "fuzz_mongodigest")
os.makedirs(out_dir, exist_ok=True)

docs = []


def shape(v):
    if isinstance(v, dict):
        return "{" + ",".join(k + ":" + shape(x) for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ",".join(shape(x) for x in v) + "]"
    return type(v).__name__


with open(os.path.join(fixtures, "profile/datadog-system.profile.json")) as f:
    for row in json_util.loads(f.read()):
        cmd = row["command"]
        docs.append(cmd)
        if "filter" in cmd:
            docs.append(cmd["filter"])
        if row["op"] == "update":
            docs.append({"update": row["ns"].split(".", 1)[1], "updates": [cmd], "ordered": True,
                         "$db": row["ns"].split(".", 1)[0]})

with open(os.path.join(fixtures, "currentop/datadog-currentOp-aggregate-standalone.json")) as f:
    for op in json_util.loads(f.read()):
        if op.get("command"):
            docs.append(op["command"])

seen = set()
pending = {}
with gzip.open(os.path.join(fixtures, "log-json/hatchet-sample-mongod-6.0.11.log.gz"), "rt") as f:
    for line in f:
        if '"Slow query"' not in line:
            continue
        entry = json_util.loads(line)
        attr = entry.get("attr", {})
        cmd = attr.get("command")
        if not isinstance(cmd, dict):
            continue
        if attr.get("type") in ("update", "remove"):
            pending.setdefault(entry["ctx"], []).append(cmd)
            continue
        first = next(iter(cmd), None)
        if first in ("update", "delete") and entry["ctx"] in pending:
            stmts = pending.pop(entry["ctx"])
            items = list(cmd.items())
            cmd = dict([items[0], ("updates" if first == "update" else "deletes", stmts)] + items[1:])
        key = shape(cmd)
        if key in seen:
            continue
        seen.add(key)
        docs.append(cmd)

written = 0
for d in docs:
    raw = BSON.encode(d)
    name = hashlib.sha1(raw).hexdigest()[:16] + ".bson"
    path = os.path.join(out_dir, name)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(raw)
        written += 1
print(f"{len(docs)} documents, {written} new seed files in {out_dir}")
