"""Loading the real server replies under tests/fixtures/real in each of their JSON dialects.

The dialect tags are those of tests/fixtures/real/PROVENANCE.md:

  legacy-ext, relaxed-v2, canonical-v2  bson.json_util.loads; BSON types survive.
  go-json, shell-json                   plain JSON; RFC 3339 date strings become dates and
                                        {"T": s, "I": i} becomes a Timestamp. Other lost types
                                        (int64, ObjectId) are restored per path with "types".
  shell-stringify                       as shell-json, and {"floatApprox": n} becomes an Int64.
  shell-js                              NumberLong(n) and ISODate("..") rewritten, then json_util.
  logv2, text-log                       a list of the file's lines (gzip read transparently).

Paths are dotted ("repl.setName"); a "*" segment matches every key of a document or every
element of a list.
"""

import copy
import datetime
import gzip
import json
import os
import re

import bson
from bson import json_util
from bson.int64 import Int64
from bson.objectid import ObjectId
from bson.binary import UuidRepresentation
from bson.timestamp import Timestamp

_DATE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:?\d{2})$")

_cache = {}


def _parse_date(text):
    s = text.replace("Z", "+00:00")
    if re.search(r"[+-]\d{4}$", s):
        s = s[:-2] + ":" + s[-2:]
    m = re.match(r"^(.*T\d{2}:\d{2}:\d{2})(\.\d+)?(.*)$", s)
    frac = (m.group(2) or ".0")[1:7].ljust(6, "0")
    return datetime.datetime.fromisoformat(m.group(1) + "." + frac + m.group(3))


def _retype(value, float_approx):
    """Restores the types that plain-JSON dialects lost, where the shape tells."""
    if isinstance(value, dict):
        if float_approx and "floatApprox" in value and set(value) <= {"floatApprox", "top",
                                                                      "bottom"}:
            return Int64(int(value["floatApprox"]))
        if set(value) == {"T", "I"} and all(isinstance(v, int) for v in value.values()):
            return Timestamp(value["T"], value["I"])
        return {k: _retype(v, float_approx) for k, v in value.items()}
    if isinstance(value, list):
        return [_retype(v, float_approx) for v in value]
    if isinstance(value, str) and _DATE.match(value):
        return _parse_date(value)
    return value


def _shell_js_to_json(text):
    text = re.sub(r"NumberLong\(\"?(-?\d+)\"?\)", r'{"$numberLong": "\1"}', text)
    text = re.sub(r"NumberInt\((-?\d+)\)", r"\1", text)
    text = re.sub(r"ISODate\(\"(.*?)\"\)", r'{"$date": "\1"}', text)
    text = re.sub(r"ObjectId\(\"([0-9a-fA-F]{24})\"\)", r'{"$oid": "\1"}', text)
    return text


def load(root, rel, dialect):
    """The parsed content of fixture `rel` (relative to `root`) read as `dialect`.

    Returns a fresh copy each time; parsed files are cached.
    """
    key = (root, rel, dialect)
    if key not in _cache:
        path = os.path.join(root, rel)
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rt", encoding="utf-8") as f:
            text = f.read()
        if dialect in ("legacy-ext", "relaxed-v2", "canonical-v2"):
            value = json_util.loads(text)
        elif dialect in ("go-json", "shell-json"):
            value = _retype(json.loads(text), False)
        elif dialect == "shell-stringify":
            value = _retype(json.loads(text), True)
        elif dialect == "shell-js":
            value = json_util.loads(_shell_js_to_json(text))
        elif dialect in ("logv2", "text-log"):
            value = text.splitlines()
        else:
            raise ValueError("unknown dialect %r for %s" % (dialect, rel))
        _cache[key] = value
    return copy.deepcopy(_cache[key])


def split(path):
    return [p for p in path.split(".") if p != ""] if path else []


def get(doc, path):
    """The value at `path`, or None."""
    cur = doc
    for part in split(path):
        if isinstance(cur, dict) and part in cur:
            cur = cur[part]
        elif isinstance(cur, list) and part.isdigit() and int(part) < len(cur):
            cur = cur[int(part)]
        else:
            return None
    return cur


def _targets(doc, parts):
    """(container, key) pairs that `parts` names, expanding "*"."""
    if not parts:
        return []
    head, rest = parts[0], parts[1:]
    if isinstance(doc, dict):
        keys = list(doc.keys()) if head == "*" else [head]
    elif isinstance(doc, list):
        keys = list(range(len(doc))) if head == "*" else (
            [int(head)] if head.isdigit() and int(head) < len(doc) else [])
    else:
        return []
    if not rest:
        return [(doc, k) for k in keys]
    out = []
    for k in keys:
        if isinstance(doc, dict) and k not in doc:
            continue
        out.extend(_targets(doc[k], rest))
    return out


def targets(doc, path):
    """(container, key) pairs of the values at `path` ("*" matches every key or element)."""
    return [(c, k) for c, k in _targets(doc, split(path))
            if (k in c if isinstance(c, dict) else k < len(c))]


def set_path(doc, path, value):
    """Sets `path` to `value`, making the missing documents on the way."""
    parts = split(path)
    cur = doc
    for part in parts[:-1]:
        if part not in cur or not isinstance(cur[part], dict):
            cur[part] = {}
        cur = cur[part]
    cur[parts[-1]] = value


def unset_path(doc, path):
    for container, key in _targets(doc, split(path)):
        if isinstance(container, dict):
            container.pop(key, None)


_CASTS = {
    "int64": lambda v: Int64(int(v)),
    "int32": lambda v: int(v),
    "double": lambda v: float(v),
    "oid": lambda v: ObjectId(v) if isinstance(v, str) else v,
    "date": lambda v: _parse_date(v) if isinstance(v, str) else v,
    "string": lambda v: str(v),
}


def cast_paths(doc, types):
    """Applies {"path": "int64" | "int32" | "double" | "oid" | "date" | "string"}."""
    for path, kind in (types or {}).items():
        cast = _CASTS[kind]
        for container, key in _targets(doc, split(path)):
            value = container[key]
            if isinstance(value, (dict, list)) or value is None or isinstance(value, bool):
                continue
            container[key] = cast(value)


def ext_loads(text):
    """Extended JSON (canonical or relaxed, v1 or v2) to a document."""
    return json_util.loads(text)


def ext_value(value):
    """A value already parsed by json.loads, re-read as extended JSON."""
    return json_util.loads(json.dumps(value))


# UUIDs (a session's lsid) are shown with the subtype they travel with, 4.
_CANONICAL = json_util.JSONOptions(json_mode=json_util.JSONMode.CANONICAL,
                                    uuid_representation=UuidRepresentation.STANDARD)
_RELAXED = json_util.JSONOptions(json_mode=json_util.JSONMode.RELAXED,
                                  uuid_representation=UuidRepresentation.STANDARD)


def canonical(doc):
    """A document as canonical extended JSON, parsed back into plain JSON values."""
    return json.loads(json_util.dumps(doc, json_options=_CANONICAL))


def relaxed(doc):
    return json.loads(json_util.dumps(doc, json_options=_RELAXED))


def encodable(doc):
    """True when `doc` encodes to BSON."""
    try:
        bson.BSON.encode(doc)
        return True
    except Exception:
        return False
