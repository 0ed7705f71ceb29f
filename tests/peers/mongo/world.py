"""Worlds of the test server, built from worlds.json and the real fixtures.

A reply source in worlds.json is one of:

  {"fixture": "<kind>/<file>", "dialect": "<tag>", "path": "sub.document"?}
                          a real reply (or the document at "path" inside one)
  {"doc": <extended JSON>}
                          a document written in the world file ("ok": 1 is appended if absent)
  {"error": {"errmsg": .., "code": n?, "codeName": ..?, <more fields>?}}
                          the failure {"ok": 0, "errmsg", "code", "codeName", ...}
  {"by": "arg" | "db" | "collection", "cases": {<value>: <source>}, "default": <source>?}
                          a choice by the command's argument (getLog: "global"), by the
                          request's $db, or by the collection the command names

and a fixture or doc source may also carry
  "unset": [paths]        fields removed ("*" matches every key or element)
  "set": {path: value}    fields set (extended JSON)
  "types": {path: kind}   lost BSON types restored: int64, int32, double, oid, date, string
  "link": {path: "<command>.<path>"}
                          a field copied from another reply of the same world (done last)
  "note": text            free text: where the reply comes from when it is not verbatim
  "moving": {path: step}  counters that move: each answer adds step × the whole seconds since
                          the world was loaded (or switched to, which is a restart) to the
                          number at path ("*" matches every key), keeping its BSON type
                          (int32 grows into int64 past 2^31); booleans and non-numbers stay

Texts "${cluster_id}" (the cluster's ObjectId, once per world file) and, per request, "${db}"
(the request's $db) and "${arg}" (the command's argument) are replaced wherever they appear as
a whole string value or inside one. Top-level fields named in the role's "strip" are removed
from every fixture reply (the gossip fields that only cluster members send).

A world's name is <role>-<version> or an alias; see worlds.json.
"""

import copy
import json
import os
import time

from bson.int64 import Int64

from . import fixtures

HERE = os.path.dirname(os.path.abspath(__file__))
WORLDS_FILE = os.path.join(HERE, "worlds.json")


class WorldError(Exception):
    pass


def _walk_replace(value, subst):
    if isinstance(value, str):
        if "${" not in value:
            return value
        for key, rep in subst.items():
            token = "${" + key + "}"
            if value == token:
                return rep
            if token in value and isinstance(rep, str):
                value = value.replace(token, rep)
        return value
    if isinstance(value, dict):
        return {k: _walk_replace(v, subst) for k, v in value.items()}
    if isinstance(value, list):
        return [_walk_replace(v, subst) for v in value]
    return value


def _has_placeholder(value):
    if isinstance(value, str):
        return "${" in value
    if isinstance(value, dict):
        return any(_has_placeholder(v) for v in value.values())
    if isinstance(value, list):
        return any(_has_placeholder(v) for v in value)
    return False


def error_doc(err):
    """{"ok": 0, "errmsg", "code", "codeName", ...} in the server's key order."""
    doc = {"ok": 0.0, "errmsg": err.get("errmsg", "")}
    if err.get("code") is not None:
        doc["code"] = int(err["code"])
    if err.get("codeName") is not None:
        doc["codeName"] = err["codeName"]
    for k, v in err.items():
        if k not in doc and k not in ("code", "codeName", "errmsg", "ok"):
            doc[k] = v
    return doc


def _moved(value, delta):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return value
    if isinstance(value, Int64):
        return Int64(int(value) + int(delta))
    if isinstance(value, float):
        return float(value + delta)
    moved = int(value) + int(delta)
    return moved if -2**31 <= moved < 2**31 else Int64(moved)


class Leaf:
    """A reply document; `dynamic` when it holds per-request placeholders, `moving` its
    counters that grow with the seconds since `born` (the world's load)."""

    def __init__(self, doc, raw=False, moving=None):
        self.doc = doc
        self.raw = raw
        self.dynamic = _has_placeholder(doc)
        self.moving = dict(moving or {})
        self.born = time.monotonic()

    def seconds(self):
        return int(time.monotonic() - self.born)

    def render(self, subst):
        doc = copy.deepcopy(self.doc)
        if self.moving:
            s = self.seconds()
            for path, step in self.moving.items():
                for container, key in fixtures.targets(doc, path):
                    container[key] = _moved(container[key], step * s)
        return _walk_replace(doc, subst) if self.dynamic else doc


class Choice:
    def __init__(self, by, cases, default):
        self.by, self.cases, self.default = by, cases, default


class World:
    def __init__(self, name, role, version, replies, collections, databases):
        self.name = name
        self.role = role
        self.version = version            # {"version": "6.0.11", "maxWireVersion": 17}
        self.replies = replies            # lower-case command name -> Leaf | Choice
        self.collections = collections    # "db.coll" -> [documents]
        self.databases = databases        # name -> {"sizeOnDisk": ...}

    @property
    def max_wire_version(self):
        return int(self.version["maxWireVersion"])

    def hello_template(self):
        leaf = self.replies.get("hello")
        return copy.deepcopy(leaf.doc) if isinstance(leaf, Leaf) else {"ismaster": True}

    def has_reply(self, command):
        return command.lower() in self.replies

    def reply(self, command, db, arg, collection=None):
        """The document this world answers `command` with, or None when it has none."""
        node = self.replies.get(command.lower())
        subst = {"db": db or "", "arg": arg if isinstance(arg, str) else str(arg)}
        while isinstance(node, Choice):
            key = {"arg": arg, "db": db, "collection": collection}[node.by]
            key = key if isinstance(key, str) else str(key)
            node = node.cases.get(key, node.default)
        if node is None:
            return None
        return node.render(subst)

    def templates(self):
        """Every static reply, for GET /world (choices shown with their cases)."""
        def show(node):
            if isinstance(node, Choice):
                return {"by": node.by,
                        "cases": {k: show(v) for k, v in node.cases.items()},
                        "default": show(node.default) if node.default else None}
            return fixtures.canonical(node.doc)
        return {k: show(v) for k, v in self.replies.items()}

    def moving(self):
        """{command: {path: step}} of the replies with moving counters, for GET /world."""
        return {k: dict(v.moving) for k, v in self.replies.items()
                if isinstance(v, Leaf) and v.moving}


class Catalogue:
    """worlds.json, read once; makes World objects by name."""

    def __init__(self, fixtures_dir, path=WORLDS_FILE):
        with open(path) as f:
            self.spec = json.load(f)
        self.fixtures_dir = fixtures_dir
        self.cluster_id = fixtures.ext_value(self.spec.get("cluster_id"))

    def names(self):
        out = list(self.spec["aliases"].keys())
        for role in self.spec["roles"]:
            for v in self.spec["versions"]:
                out.append("%s-%s" % (role, v))
        return out

    def resolve_name(self, name):
        name = self.spec["aliases"].get(name, name)
        for role in sorted(self.spec["roles"], key=len, reverse=True):
            prefix = role + "-"
            if name.startswith(prefix) and name[len(prefix):] in self.spec["versions"]:
                return role, name[len(prefix):], name
        raise WorldError("unknown world %r (known: %s)" % (name, ", ".join(self.names())))

    def _role_chain(self, role):
        chain, seen = [], set()
        while role:
            if role in seen:
                raise WorldError("role %r inherits itself" % role)
            seen.add(role)
            spec = self.spec["roles"][role]
            chain.append(spec)
            role = spec.get("base")
        return list(reversed(chain))

    def _merged(self, role):
        replies, collections, databases, strip = {}, {}, {}, []
        for spec in self._role_chain(role):
            replies.update(spec.get("replies", {}))
            collections.update(spec.get("collections", {}))
            databases.update(spec.get("databases", {}))
            if "strip" in spec:
                strip = spec["strip"]
        return replies, collections, databases, strip

    def _leaf(self, source, strip):
        if "fixture" in source:
            doc = fixtures.load(self.fixtures_dir, source["fixture"], source["dialect"])
            if source.get("path"):
                doc = fixtures.get(doc, source["path"])
            if not isinstance(doc, dict):
                raise WorldError("fixture %s holds no document at %r" %
                                 (source["fixture"], source.get("path")))
            for key in strip:
                doc.pop(key, None)
        elif "doc" in source:
            doc = fixtures.ext_value(source["doc"])
            doc.setdefault("ok", 1.0)
        elif "error" in source:
            return Leaf(error_doc(fixtures.ext_value(source["error"])))
        else:
            raise WorldError("reply source without fixture, doc, error or by: %r" % source)
        for path in source.get("unset", []):
            fixtures.unset_path(doc, path)
        for path, value in source.get("set", {}).items():
            fixtures.set_path(doc, path, fixtures.ext_value(value))
        fixtures.cast_paths(doc, source.get("types"))
        return Leaf(doc, moving=source.get("moving"))

    def _node(self, source, strip):
        if source is None:
            return None
        if "by" in source:
            cases = {k: self._node(v, strip) for k, v in source.get("cases", {}).items()}
            return Choice(source["by"], cases, self._node(source.get("default"), strip))
        return self._leaf(source, strip)

    def build(self, name):
        role, vname, full = self.resolve_name(name)
        version = self.spec["versions"][vname]
        sources, coll_sources, databases, strip = self._merged(role)
        static = {"cluster_id": self.cluster_id}

        replies = {}
        for cmd, source in sources.items():
            node = self._node(source, strip)
            if node is not None:
                replies[cmd.lower()] = node

        def leaves(node):
            if isinstance(node, Leaf):
                yield node
            elif isinstance(node, Choice):
                for n in list(node.cases.values()) + [node.default]:
                    if n is not None:
                        yield from leaves(n)

        # Version texts and the wire version.
        major_minor_patch = [int(x) for x in version["version"].split(".")[:3]]
        for cmd, paths in self.spec.get("version_paths", {}).items():
            for leaf in leaves(replies.get(cmd.lower())):
                for path in paths:
                    if fixtures.get(leaf.doc, path) is None:
                        continue
                    if path.split(".")[-1] == "versionArray":
                        fixtures.set_path(leaf.doc, path, major_minor_patch + [0])
                    else:
                        fixtures.set_path(leaf.doc, path, version["version"])
        hello = replies.get("hello")
        if isinstance(hello, Leaf):
            hello.doc["maxWireVersion"] = int(version["maxWireVersion"])

        # Links between replies, then the world-wide placeholders.
        for cmd, source in sources.items():
            node = replies.get(cmd.lower())
            if not isinstance(node, Leaf) or not source or "link" not in source:
                continue
            for path, ref in source["link"].items():
                other, _, other_path = ref.partition(".")
                target = replies.get(other.lower())
                value = fixtures.get(target.doc, other_path) if isinstance(target, Leaf) else None
                if value is None:
                    fixtures.unset_path(node.doc, path)
                else:
                    fixtures.set_path(node.doc, path, copy.deepcopy(value))
        for node in replies.values():
            for leaf in leaves(node):
                leaf.doc = _walk_replace(leaf.doc, static)
                leaf.dynamic = _has_placeholder(leaf.doc)

        collections = {}
        for ns, source in coll_sources.items():
            if source is None:
                continue
            if "fixture" in source:
                docs = fixtures.load(self.fixtures_dir, source["fixture"], source["dialect"])
                if source.get("path"):
                    docs = fixtures.get(docs, source["path"])
            else:
                docs = fixtures.ext_value(source.get("docs", []))
            collections[ns] = _walk_replace(list(docs), static)

        return World(full, role, version, replies, collections,
                     {k: dict(v) for k, v in databases.items()})
