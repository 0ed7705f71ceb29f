"""Commands the test server answers with logic of its own rather than a world's fixed reply:
the handshake, authentication and users, cursors over the world's collections, the database
and collection lists, the profiler level and the connection status.

A handler takes a Ctx and returns the reply document, or raises CommandError. Add one with
@command("name", ...); names are matched without regard to case. Commands without a handler
are answered from the world (world.py), else with the server's "no such command" error.
"""

import datetime
import os
import uuid

from bson.binary import Binary
from bson.int64 import Int64

from . import query, scram
from .world import error_doc

HANDLERS = {}

# What a server with access control runs before the client has authenticated.
NO_AUTH_NEEDED = {"hello", "ismaster", "saslstart", "saslcontinue", "authenticate", "getnonce",
                  "logout", "ping", "buildinfo", "endsessions", "connectionstatus"}
HELLO_NAMES = {"hello", "ismaster"}

MAX_CURSORS = 1000
DEFAULT_FIRST_BATCH = 101


class CommandError(Exception):
    def __init__(self, code, code_name, errmsg, **extra):
        super().__init__(errmsg)
        self.doc = error_doc(dict(extra, code=code, codeName=code_name, errmsg=errmsg))


def command(*names):
    def register(fn):
        for n in names:
            HANDLERS[n.lower()] = fn
        return fn
    return register


class Ctx:
    """One request: the server's state, the connection, the command document and its names."""

    def __init__(self, server, conn, doc, db, world):
        self.server, self.conn, self.doc, self.db, self.world = server, conn, doc, db, world
        self.name = next(iter(doc)) if doc else ""
        self.lname = self.name.lower()
        self.arg = doc.get(self.name) if doc else None


def _auth_failed():
    return CommandError(18, "AuthenticationFailed", "Authentication failed.")


# --- handshake --------------------------------------------------------------------------------

def hello_reply(ctx, template):
    """The world's hello, fitted to this connection and to what the client asked."""
    doc = ctx.doc
    out = {}
    for k, v in template.items():
        if k == "ok":
            continue
        if k == "ismaster" and ctx.lname == "hello":
            out["isWritablePrimary"] = v
        else:
            out[k] = v
    if "localTime" in out:
        out["localTime"] = datetime.datetime.now(datetime.timezone.utc)
    out["connectionId"] = ctx.conn.id
    wire = int(out.get("maxWireVersion", ctx.world.max_wire_version))
    if doc.get("helloOk") and wire >= 9:
        out["helloOk"] = True
    mechs_for = doc.get("saslSupportedMechs")
    if isinstance(mechs_for, str) and "." in mechs_for:
        udb, _, uname = mechs_for.partition(".")
        user = ctx.server.users.get(udb, uname)
        if user is not None:
            out["saslSupportedMechs"] = list(user.mechanisms)
    spec = doc.get("speculativeAuthenticate")
    if isinstance(spec, dict) and wire >= 9 and spec.get("saslStart"):
        try:
            first = _sasl_start(ctx, spec, spec.get("db", ctx.db))
            out["speculativeAuthenticate"] = first
        except CommandError:
            pass
    out["ok"] = template.get("ok", 1.0)
    return out


@command("hello", "isMaster")
def _hello(ctx):
    template = getattr(ctx, "hello_template", None)
    return hello_reply(ctx, template if template is not None else ctx.world.hello_template())


@command("ping", "endSessions", "killSessions", "refreshSessions")
def _ok(ctx):
    return {"ok": 1.0}


# --- authentication ---------------------------------------------------------------------------

def _sasl_start(ctx, doc, db):
    mech = doc.get("mechanism")
    if mech not in scram.MECHANISMS:
        raise CommandError(2, "BadValue", "Received authentication for mechanism %s which is "
                           "unknown or not enabled" % mech)
    try:
        name, bare, nonce = scram.parse_client_first(bytes(doc.get("payload") or b""))
    except (scram.ScramError, ValueError, UnicodeDecodeError):
        raise _auth_failed()
    user = ctx.server.users.get(db, name)
    if user is None:
        raise _auth_failed()
    if mech not in user.creds:
        raise CommandError(334, "MechanismUnavailable",
                           "Unable to use %s based authentication for user without any %s "
                           "credentials registered" % (mech, mech))
    skip = bool((doc.get("options") or {}).get("skipEmptyExchange", False))
    conv = ctx.conn.new_conversation(lambda cid: scram.Conversation(
        cid, mech, name, db, user.creds[mech], bare, nonce, skip))
    return {"conversationId": conv.id, "done": False, "payload": Binary(conv.first_reply()),
            "ok": 1.0}


@command("saslStart")
def _sasl_start_cmd(ctx):
    return _sasl_start(ctx, ctx.doc, ctx.db)


@command("saslContinue")
def _sasl_continue(ctx):
    cid = ctx.doc.get("conversationId")
    conv = ctx.conn.conversations.get(cid)
    if conv is None:
        raise CommandError(17, "ProtocolError", "No SASL session state found")
    payload = bytes(ctx.doc.get("payload") or b"")
    if conv.step == 1:
        try:
            final = conv.client_final(payload)
        except (scram.ScramError, ValueError, UnicodeDecodeError):
            ctx.conn.conversations.pop(cid, None)
            raise _auth_failed()
        done = conv.skip_empty_exchange
        if done:
            ctx.conn.conversations.pop(cid, None)
            ctx.conn.authenticate(ctx.server.users.get(conv.db, conv.user))
        return {"conversationId": cid, "done": done, "payload": Binary(final), "ok": 1.0}
    ctx.conn.conversations.pop(cid, None)
    ctx.conn.authenticate(ctx.server.users.get(conv.db, conv.user))
    return {"conversationId": cid, "done": True, "payload": Binary(b""), "ok": 1.0}


@command("authenticate")
def _authenticate(ctx):
    raise _auth_failed()


@command("logout")
def _logout(ctx):
    ctx.conn.authenticate(None)
    return {"ok": 1.0}


@command("connectionStatus")
def _connection_status(ctx):
    user = ctx.conn.user
    info = {"authenticatedUsers": [{"user": user.name, "db": user.db}] if user else [],
            "authenticatedUserRoles": [dict(r) for r in user.roles] if user else []}
    if ctx.doc.get("showPrivileges"):
        # Privileges are not modelled: an authenticated user may run everything.
        info["authenticatedUserPrivileges"] = []
    return {"authInfo": info, "ok": 1.0}


# --- users ------------------------------------------------------------------------------------

def _roles(value, db):
    out = []
    for r in value or []:
        if isinstance(r, str):
            out.append({"role": r, "db": db})
        elif isinstance(r, dict) and isinstance(r.get("role"), str):
            out.append({"role": r["role"], "db": r.get("db", db)})
        else:
            raise CommandError(2, "BadValue", "Role names must be either strings or objects")
    return out


def _mechanisms(doc):
    mechs = doc.get("mechanisms")
    if mechs is None:
        return list(scram.MECHANISMS)
    for m in mechs:
        if m not in scram.MECHANISMS:
            raise CommandError(2, "BadValue", "Unknown auth mechanism '%s'" % m)
    return list(mechs)


@command("createUser")
def _create_user(ctx):
    name = ctx.arg
    if not isinstance(name, str) or not name:
        raise CommandError(2, "BadValue", "User name must be a non-empty string")
    if "pwd" not in ctx.doc:
        raise CommandError(2, "BadValue", "Must provide a 'pwd' field for all user documents, "
                           "except those with '$external' as the user's source db")
    if "roles" not in ctx.doc:
        raise CommandError(40414, "Location40414",
                           "BSON field 'createUser.roles' is missing but a required field")
    pwd = ctx.doc["pwd"]
    if not isinstance(pwd, str) or not pwd:
        raise CommandError(2, "BadValue", "Password cannot be empty")
    roles, mechs = _roles(ctx.doc["roles"], ctx.db), _mechanisms(ctx.doc)
    if ctx.server.users.get(ctx.db, name) is not None:
        raise CommandError(51003, "Location51003", 'User "%s@%s" already exists' % (name, ctx.db))
    try:
        ctx.server.users.add(name, ctx.db, pwd, roles, mechs)
    except scram.ScramError as e:
        raise CommandError(2, "BadValue", str(e))
    return {"ok": 1.0}


@command("updateUser")
def _update_user(ctx):
    name = ctx.arg
    user = ctx.server.users.get(ctx.db, name) if isinstance(name, str) else None
    if user is None:
        raise CommandError(11, "UserNotFound", "User %s@%s not found" % (name, ctx.db))
    roles = _roles(ctx.doc["roles"], ctx.db) if "roles" in ctx.doc else None
    mechs = _mechanisms(ctx.doc) if "mechanisms" in ctx.doc else None
    pwd = ctx.doc.get("pwd")
    if pwd is not None and (not isinstance(pwd, str) or not pwd):
        raise CommandError(2, "BadValue", "Password cannot be empty")
    try:
        ctx.server.users.update(ctx.db, name, pwd, roles, mechs)
    except scram.ScramError as e:
        raise CommandError(2, "BadValue", str(e))
    return {"ok": 1.0}


@command("dropUser")
def _drop_user(ctx):
    if not ctx.server.users.remove(ctx.db, ctx.arg):
        raise CommandError(11, "UserNotFound", "User '%s@%s' not found" % (ctx.arg, ctx.db))
    return {"ok": 1.0}


@command("usersInfo")
def _users_info(ctx):
    arg = ctx.arg
    wanted = arg if isinstance(arg, list) else [arg]
    out = []
    for w in wanted:
        if w == 1 or w == 1.0:
            out.extend(u for u in ctx.server.users.all() if u.db == ctx.db)
        elif isinstance(w, str):
            u = ctx.server.users.get(ctx.db, w)
            out.extend([u] if u else [])
        elif isinstance(w, dict):
            u = ctx.server.users.get(w.get("db", ctx.db), w.get("user"))
            out.extend([u] if u else [])
    return {"users": [u.info() for u in out], "ok": 1.0}


# --- collections and cursors ------------------------------------------------------------------

def _ns(ctx, coll):
    return "%s.%s" % (ctx.db, coll)


def _first_batch(ctx, ns, docs, batch_size, single):
    """The reply cursor for `docs`: the first batch, and a live cursor for the rest."""
    n = DEFAULT_FIRST_BATCH if batch_size is None else int(batch_size)
    first, rest = (docs[:n], docs[n:]) if n > 0 else (docs, [])
    cursor_id = 0
    if rest and not single:
        cursor_id = ctx.server.cursors.open(ns, rest)
    return {"cursor": {"firstBatch": first, "id": Int64(cursor_id), "ns": ns}, "ok": 1.0}


def _filtered(docs, flt):
    try:
        return [d for d in docs if query.matches(d, flt)]
    except query.QueryError as e:
        raise CommandError(e.code, e.code_name, e.errmsg)
    except Exception as e:  # a filter this small engine cannot read
        raise CommandError(2, "BadValue", "unsupported filter: %s" % e)


@command("find")
def _find(ctx):
    coll = ctx.arg
    if not isinstance(coll, str):
        raise CommandError(2, "BadValue", "collection name has invalid type")
    ns = _ns(ctx, coll)
    docs = _filtered(ctx.server.collection(ns), ctx.doc.get("filter"))
    docs = query.sort(docs, ctx.doc.get("sort"))
    skip = int(ctx.doc.get("skip") or 0)
    limit = int(ctx.doc.get("limit") or 0)
    single = bool(ctx.doc.get("singleBatch")) or limit < 0
    docs = docs[skip:]
    if limit:
        docs = docs[:abs(limit)]
    projection = ctx.doc.get("projection")
    docs = [query.project(d, projection) for d in docs]
    return _first_batch(ctx, ns, docs, ctx.doc.get("batchSize"), single)


@command("getMore")
def _get_more(ctx):
    cursor_id = int(ctx.arg or 0)
    ns = _ns(ctx, ctx.doc.get("collection", ""))
    batch, left = ctx.server.cursors.next(cursor_id, ns, ctx.doc.get("batchSize"))
    if batch is None:
        raise CommandError(43, "CursorNotFound", "cursor id %d not found" % cursor_id)
    return {"cursor": {"nextBatch": batch, "id": Int64(left), "ns": ns}, "ok": 1.0}


@command("killCursors")
def _kill_cursors(ctx):
    killed, missing = [], []
    for cid in ctx.doc.get("cursors", []):
        (killed if ctx.server.cursors.kill(int(cid)) else missing).append(Int64(int(cid)))
    return {"cursorsKilled": killed, "cursorsNotFound": missing, "cursorsAlive": [],
            "cursorsUnknown": [], "ok": 1.0}


@command("count")
def _count(ctx):
    docs = _filtered(ctx.server.collection(_ns(ctx, ctx.arg)), ctx.doc.get("query"))
    return {"n": len(docs), "ok": 1.0}


_STAGES = ("$match", "$sort", "$skip", "$limit", "$project", "$count")


@command("aggregate")
def _aggregate(ctx):
    pipeline = list(ctx.doc.get("pipeline") or [])
    if ctx.doc.get("explain"):
        reply = ctx.world.reply("explain", ctx.db, ctx.arg)
        if reply is not None:
            return reply
    if pipeline and "$currentOp" in pipeline[0]:
        docs = ctx.server.collection("admin.$currentOp")
        pipeline = pipeline[1:]
        ns = "admin.$cmd.aggregate"
    else:
        coll = ctx.arg
        ns = _ns(ctx, coll) if isinstance(coll, str) else "%s.$cmd.aggregate" % ctx.db
        docs = ctx.server.collection(ns) if isinstance(coll, str) else []
    for stage in pipeline:
        (op, arg), = stage.items()
        if op == "$match":
            docs = _filtered(docs, arg)
        elif op == "$sort":
            docs = query.sort(docs, arg)
        elif op == "$skip":
            docs = docs[int(arg):]
        elif op == "$limit":
            docs = docs[:int(arg)]
        elif op == "$project":
            docs = [query.project(d, arg) for d in docs]
        elif op == "$count":
            docs = [{arg: len(docs)}] if docs else []
        else:
            raise CommandError(40324, "Location40324",
                               "Unrecognized pipeline stage name: '%s'" % op)
    cursor = ctx.doc.get("cursor") or {}
    return _first_batch(ctx, ns, docs, cursor.get("batchSize"), False)


@command("listDatabases")
def _list_databases(ctx):
    dbs = ctx.server.databases()
    flt = ctx.doc.get("filter")
    rows = [{"name": name, "sizeOnDisk": float(info.get("sizeOnDisk", 8192.0)),
             "empty": bool(info.get("empty", False))} for name, info in dbs]
    rows = _filtered(rows, flt)
    if ctx.doc.get("nameOnly"):
        return {"databases": [{"name": r["name"]} for r in rows], "ok": 1.0}
    total = sum(r["sizeOnDisk"] for r in rows)
    return {"databases": rows, "totalSize": total, "totalSizeMb": Int64(int(total) >> 20),
            "ok": 1.0}


def _collection_info(ns):
    name = ns.split(".", 1)[1]
    return {"name": name, "type": "collection", "options": {},
            "info": {"readOnly": False, "uuid": as_binary(uuid.uuid5(uuid.NAMESPACE_URL, ns))},
            "idIndex": {"v": 2, "key": {"_id": 1}, "name": "_id_"}}


@command("listCollections")
def _list_collections(ctx):
    rows = [_collection_info(ns) for ns in ctx.server.collection_names(ctx.db)]
    rows = _filtered(rows, ctx.doc.get("filter"))
    if ctx.doc.get("nameOnly"):
        rows = [{"name": r["name"], "type": r["type"]} for r in rows]
    cursor = ctx.doc.get("cursor") or {}
    return _first_batch(ctx, "%s.$cmd.listCollections" % ctx.db, rows, cursor.get("batchSize"),
                        False)


@command("listIndexes")
def _list_indexes(ctx):
    ns = _ns(ctx, ctx.arg)
    if ns not in ctx.server.collection_names(ctx.db):
        raise CommandError(26, "NamespaceNotFound", "ns does not exist: %s" % ns)
    rows = [{"v": 2, "key": {"_id": 1}, "name": "_id_"}]
    cursor = ctx.doc.get("cursor") or {}
    return _first_batch(ctx, ns, rows, cursor.get("batchSize"), False)


# --- profiler level ---------------------------------------------------------------------------

@command("profile")
def _profile(ctx):
    base = ctx.world.reply("profile", ctx.db, ctx.arg) or {"was": 0, "slowms": 100,
                                                          "sampleRate": 1.0, "ok": 1.0}
    state = ctx.server.profile_state(ctx.db, base)
    reply = {"was": state["was"], "slowms": state["slowms"], "sampleRate": state["sampleRate"]}
    for k, v in base.items():
        if k not in reply and k != "ok":
            reply[k] = v
    reply["ok"] = 1.0
    level = ctx.arg
    if level not in (-1, 0, 1, 2):
        raise CommandError(2, "BadValue", "Invalid profiling level")
    if level != -1:
        ctx.server.set_profile_state(ctx.db, level, ctx.doc.get("slowms"),
                                     ctx.doc.get("sampleRate"))
    return reply


def as_binary(u):
    """A UUID as the server sends it (binary subtype 4)."""
    return Binary(u.bytes, 4)


def random_cursor_id():
    return int.from_bytes(os.urandom(7), "little") or 1


# --- current operations -----------------------------------------------------------------------

# Fields of a currentOp command that are options or session fields rather than its filter.
_CURRENT_OP_OPTIONS = {"currentop", "$all", "$ownops", "lsid", "comment"}


@command("currentOp")
def _current_op(ctx):
    """The operations in progress that match the command's filter fields (as the server reads
    {currentOp: 1, op: "insert"}): those of the collection "admin.$cmd.currentOp" once a test
    has set it, else the world's currentOp reply."""
    if ctx.db != "admin":
        raise CommandError(13, "Unauthorized", "currentOp may only be run against the admin "
                           "database.")
    if not ctx.server.has_collection("admin.$cmd.currentOp"):
        world = ctx.world.reply("currentOp", ctx.db, ctx.arg)
        if world is None:
            raise CommandError(59, "CommandNotFound", "no such command: 'currentOp'")
        ops = list(world.get("inprog", []))
    else:
        ops = ctx.server.collection("admin.$cmd.currentOp")
    flt = {k: v for k, v in ctx.doc.items()
           if k.lower() not in _CURRENT_OP_OPTIONS and not k.startswith("$")}
    return {"inprog": _filtered(ops, flt), "ok": 1.0}
