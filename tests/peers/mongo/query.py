"""A small query engine for the test server's collections: filter, sort, projection.

Filters understand equality (with dotted paths and array elements), $eq $ne $gt $gte $lt $lte
$in $nin $exists $regex $options $not $and $or $nor $size and $type (by alias). Comparisons
follow MongoDB's type brackets loosely: numbers with numbers, texts with texts, dates with
dates, and so on; values of different brackets never compare. An operator this engine does
not know raises QueryError with the server's own message for it.
"""

import copy
import datetime
import functools
import re

from bson.int64 import Int64
from bson.objectid import ObjectId
from bson.regex import Regex
from bson.timestamp import Timestamp


class QueryError(Exception):
    def __init__(self, code, code_name, errmsg):
        super().__init__(errmsg)
        self.code, self.code_name, self.errmsg = code, code_name, errmsg


_MISSING = object()


def _utc(dt):
    if dt.tzinfo is None:
        return dt.replace(tzinfo=datetime.timezone.utc)
    return dt


def _bracket(v):
    if v is None or v is _MISSING:
        return 1
    if isinstance(v, bool):
        return 8
    if isinstance(v, (int, float, Int64)):
        return 2
    if isinstance(v, str):
        return 3
    if isinstance(v, dict):
        return 4
    if isinstance(v, list):
        return 5
    if isinstance(v, (bytes, bytearray)):
        return 6
    if isinstance(v, ObjectId):
        return 7
    if isinstance(v, datetime.datetime):
        return 9
    if isinstance(v, Timestamp):
        return 10
    return 11


def _key(v):
    if isinstance(v, datetime.datetime):
        return _utc(v)
    if isinstance(v, Timestamp):
        return (v.time, v.inc)
    if isinstance(v, ObjectId):
        return v.binary
    if isinstance(v, dict):
        return str(sorted(v.items(), key=lambda kv: kv[0]))
    return v


def compare(a, b):
    """-1, 0, 1 by MongoDB's type order, then by value."""
    ba, bb = _bracket(a), _bracket(b)
    if ba != bb:
        return -1 if ba < bb else 1
    if ba == 1:
        return 0
    if ba == 5:
        for x, y in zip(a, b):
            c = compare(x, y)
            if c:
                return c
        return (len(a) > len(b)) - (len(a) < len(b))
    ka, kb = _key(a), _key(b)
    try:
        return (ka > kb) - (ka < kb)
    except TypeError:
        return 0


def _values(doc, parts):
    """Every value that a dotted path reaches, descending into arrays as MongoDB does."""
    if not parts:
        return [doc]
    if isinstance(doc, dict):
        if parts[0] not in doc:
            return [_MISSING]
        return _values(doc[parts[0]], parts[1:])
    if isinstance(doc, list):
        if parts[0].isdigit():
            i = int(parts[0])
            return _values(doc[i], parts[1:]) if i < len(doc) else [_MISSING]
        out = []
        for el in doc:
            if isinstance(el, (dict, list)):
                out.extend(v for v in _values(el, parts) if v is not _MISSING)
        return out or [_MISSING]
    return [_MISSING]


def _expand(values):
    """The values themselves and, for arrays, their elements."""
    out = []
    for v in values:
        out.append(v)
        if isinstance(v, list):
            out.extend(v)
    return out


def _eq(a, b):
    if _bracket(a) != _bracket(b):
        return False
    return compare(a, b) == 0


def _regex(pattern, options=""):
    if isinstance(pattern, Regex):
        options = options or pattern.flags
        pattern = pattern.pattern
    if hasattr(pattern, "pattern") and not isinstance(pattern, str):
        return pattern
    flags = 0
    for o in options or "":
        flags |= {"i": re.I, "m": re.M, "s": re.S, "x": re.X}.get(o, 0)
    return re.compile(pattern, flags)


_TYPE_ALIASES = {"double": 2, "string": 3, "object": 4, "array": 5, "binData": 6,
                 "objectId": 7, "bool": 8, "date": 9, "null": 1, "timestamp": 10,
                 "int": 2, "long": 2, "number": 2}


def _op(op, operand, values, opts):
    present = [v for v in values if v is not _MISSING]
    flat = _expand(present)
    if op == "$eq":
        return any(_eq(v, operand) for v in flat) or (operand is None and not present)
    if op == "$ne":
        return not _op("$eq", operand, values, opts)
    if op in ("$gt", "$gte", "$lt", "$lte"):
        want = {"$gt": (1,), "$gte": (0, 1), "$lt": (-1,), "$lte": (-1, 0)}[op]
        return any(_bracket(v) == _bracket(operand) and compare(v, operand) in want
                   for v in flat)
    if op == "$in":
        return any(_op("$eq", x, values, opts) if not isinstance(x, (Regex, re.Pattern))
                   else _op("$regex", x, values, opts) for x in operand)
    if op == "$nin":
        return not _op("$in", operand, values, opts)
    if op == "$exists":
        return bool(present) == bool(operand)
    if op == "$regex":
        rx = _regex(operand, opts.get("$options", ""))
        return any(isinstance(v, str) and rx.search(v) for v in flat)
    if op == "$options":
        return True
    if op == "$not":
        if isinstance(operand, dict):
            return not _cond(operand, values)
        return not _op("$regex", operand, values, opts)
    if op == "$size":
        return any(isinstance(v, list) and len(v) == operand for v in present)
    if op == "$type":
        kinds = operand if isinstance(operand, list) else [operand]
        brackets = {_TYPE_ALIASES.get(k, k) if isinstance(k, str) else k for k in kinds}
        return any(_bracket(v) in brackets for v in flat)
    if op == "$elemMatch":
        return any(isinstance(v, list) and any(
            matches(el, operand) if isinstance(el, dict) else _cond(operand, [el]) for el in v)
                   for v in present)
    raise QueryError(2, "BadValue", "unknown operator: %s" % op)


def _cond(cond, values):
    if isinstance(cond, dict) and cond and all(k.startswith("$") for k in cond):
        return all(_op(op, arg, values, cond) for op, arg in cond.items())
    if isinstance(cond, (Regex, re.Pattern)):
        return _op("$regex", cond, values, {})
    return _op("$eq", cond, values, {})


def matches(doc, flt):
    """True when `doc` satisfies the filter `flt`."""
    for key, cond in (flt or {}).items():
        if key == "$and":
            if not all(matches(doc, f) for f in cond):
                return False
        elif key == "$or":
            if not any(matches(doc, f) for f in cond):
                return False
        elif key == "$nor":
            if any(matches(doc, f) for f in cond):
                return False
        elif key == "$comment":
            continue
        elif key.startswith("$"):
            raise QueryError(2, "BadValue", "unknown top level operator: %s" % key)
        elif not _cond(cond, _values(doc, key.split("."))):
            return False
    return True


def sort(docs, spec):
    if not spec:
        return list(docs)
    if list(spec) == ["$natural"]:
        # natural order is the order the collection was given in
        return list(docs) if spec["$natural"] in (1, 1.0) else list(reversed(docs))
    out = list(docs)
    for key, direction in reversed(list(spec.items())):
        def k(d, key=key):
            vals = [v for v in _values(d, key.split(".")) if v is not _MISSING]
            return vals[0] if vals else None
        out.sort(key=functools.cmp_to_key(lambda a, b: compare(k(a), k(b))),
                 reverse=(direction == -1 or direction == -1.0))
    return out


def _get(doc, parts):
    cur = doc
    for p in parts:
        if not isinstance(cur, dict) or p not in cur:
            return _MISSING
        cur = cur[p]
    return cur


def _put(doc, parts, value):
    cur = doc
    for p in parts[:-1]:
        cur = cur.setdefault(p, {})
    cur[parts[-1]] = value


def _drop(doc, parts):
    cur = doc
    for p in parts[:-1]:
        if not isinstance(cur, dict) or p not in cur:
            return
        cur = cur[p]
    if isinstance(cur, dict):
        cur.pop(parts[-1], None)


def project(doc, spec):
    """Inclusion or exclusion projection by dotted paths (no operators)."""
    if not spec:
        return doc
    include = {k: v for k, v in spec.items() if k != "_id"}
    inclusive = any(bool(v) for v in include.values())
    keep_id = bool(spec.get("_id", 1))
    if inclusive:
        out = {}
        if keep_id and "_id" in doc:
            out["_id"] = doc["_id"]
        for key, v in include.items():
            if not v:
                continue
            value = _get(doc, key.split("."))
            if value is not _MISSING:
                _put(out, key.split("."), value)
        return out
    out = copy.deepcopy(doc)
    for key, v in include.items():
        if not v:
            _drop(out, key.split("."))
    if not keep_id:
        out.pop("_id", None)
    return out
