#!/usr/bin/python3
"""The MongoDB test server shared by the tests: scripted worlds, real authentication, TLS,
a record of every command, and injected faults.

Run with Debian's python3 (python3-mockupdb, python3-pymongo's bson):

  /usr/bin/python3 tests/peers/mongo_peer.py [--world NAME] [--fixtures DIR]
      [--user NAME:PASSWORD[:DB]]... [--tls-dir DIR [--tls-require-client-cert]]
      [--exit-on-stdin-eof] [--verbose]

It binds 127.0.0.1 on ports the system picks and prints one line on standard output when it
accepts connections (nothing else is ever written there):
  {"port": <mongo port>, "control": <control port>, "world": "<world>", "tls_dir": <dir|null>}

  --world NAME      standalone-4.2 | -4.4 | -5.0 | -6.0 (wire 8, 9, 13, 17), rs-primary-*,
                    rs-secondary-*, configsvr-*, mongos-* with the same version suffixes, or
                    the aliases standalone (6.0), rs-primary, rs-secondary, configsvr (4.2),
                    mongos (4.4). Default standalone-6.0. Worlds are data: mongo/worlds.json.
  --fixtures DIR    the real replies (default: tests/fixtures/real of this repository).
  --user N:P[:DB]   a user (DB defaults to admin; roles root@admin, or dbOwner@DB elsewhere).
                    With at least one, access control is on: commands other than the handshake,
                    authentication, ping, buildInfo, connectionStatus and endSessions fail with
                    {code 13, "Unauthorized", "command <name> requires authentication"} until
                    the connection has authenticated. Without any, access control is off;
                    users made with createUser can still authenticate.
  --tls-dir DIR     serve TLS only, with DIR/server.pem (certificate and key) and DIR/ca.pem for
                    client certificates; the set is made there (mongo/certs.py) when missing.
                    A client certificate is asked for and checked against ca.pem when sent.
  --tls-require-client-cert   refuse TLS clients without a certificate from ca.pem.
  --exit-on-stdin-eof         stop when standard input reaches end of file (the C++ helper
                    holds a pipe there, so the server never outlives its test process).

Authentication: SCRAM-SHA-256 and SCRAM-SHA-1 (saslStart / saslContinue, speculative
authentication in the handshake from wire version 9, saslSupportedMechs), as the server does;
a wrong password or an unknown user fails with {code 18, "AuthenticationFailed",
"Authentication failed."}. createUser (pwd, roles, mechanisms), updateUser, dropUser and
usersInfo keep users; createUser of an existing user fails with {code 51003,
"Location51003", 'User "<name>@<db>" already exists'}. Only printable ASCII passwords.

Commands with their own logic (mongo/commands.py): hello/isMaster (both spellings; a hello
reply says isWritablePrimary, an isMaster reply ismaster; helloOk from wire 9; no
topologyVersion, so the driver's monitor keeps polling), ping, endSessions, the SCRAM and user
commands, connectionStatus, find (filter, sort, skip, limit, projection, batchSize,
singleBatch), getMore, killCursors, count, aggregate ($currentOp, $match, $sort, $skip,
$limit, $project, $count), listDatabases (not a cursor), listCollections, listIndexes,
profile (the level is kept per database) and currentOp (on admin only; the operations of the
collection "admin.$cmd.currentOp" once set, else the world's reply, filtered by the command's
fields, so {currentOp: 1, op: "insert"} gives the inserts). Every other command is answered
from the world (serverStatus, buildInfo, getCmdLineOpts, replSetGetStatus/Config, shardingState,
connPoolStats, top, getLog, dbStats, collStats, explain, ...), else with
{code 59, "CommandNotFound", "no such command: '<name>'"}.

Growing it: a reply every world gives goes into mongo/worlds.json (a fixture, a document or an
error, per role, with the version fields filled in); logic goes into mongo/commands.py as a
handler (@command); a new fixture dialect into mongo/fixtures.py. Tests script the rest at run
time through the control port.

Invalid UTF-8: U+FFFF in any string of a reply (a getLog line, a document of a collection)
is sent as the bytes ff fe fd, which are not UTF-8 (mongo/wire.py).

Control: HTTP/1.1 with JSON bodies on 127.0.0.1:<control>. Extended JSON is accepted wherever
a document is given (canonical or relaxed).
  POST /reply   {"command": name, "db": name?, "reply": doc | "replies": [doc, ...],
                 "times": n?, "raw": bool?, "clear": bool?}
                scripts the answer to a command (case-insensitive; "hello" and "isMaster" are
                one command), on one database or any. A sequence is served in order and its
                last reply repeats; "times" ends the script after n answers (0 or absent:
                never). A new script replaces the one for the same command and database;
                "clear" removes it. "ok": 1 is appended to a reply without "ok" unless "raw".
                A scripted hello is the template of every later handshake and heartbeat
                (connectionId, helloOk and the authentication fields are still filled in
                unless "raw"). An element {"$fault": <fault body>} of "replies" injects that
                fault for that one answer.
  POST /fault   {"kind": k, "command": name?, "db": name?, "times": n?, "delay_ms": n?,
                 "error": {"code", "codeName", "errmsg", ...}?, "how": text?,
                 "include_hello": bool?}
                kinds, for the matching commands ("command" absent: every command but the
                handshake and heartbeat hellos, unless "include_hello"):
                  delay            the answer is sent after delay_ms (only that connection
                                   waits)
                  no-reply         nothing is sent; the connection stays open
                  close-mid-reply  half of the reply's bytes, then the connection is closed
                  error            {"ok": 0, "errmsg", "code", "codeName"} from "error"
                  corrupt          a reply broken as "how" says (mongo/wire.py):
                                   "element-type" (default; well framed, an undefined BSON
                                   element type first: libmongoc 1.23 reports success and
                                   bson_validate fails), "utf8" (invalid UTF-8 in a string
                                   value: libbson 1.23's bson_validate passes it even with
                                   BSON_VALIDATE_UTF8, only the JSON conversion fails),
                                   "message-length" (a 0x7fffffff length header: the
                                   driver's protocol error), and lengths inside the message
                                   that lie: "kind0-length-3", "kind0-length-huge",
                                   "kind1-length-2", "kind1-length-huge" (an extra kind-1
                                   section), "message-length-short", "section-kind" (an
                                   unknown kind). libmongoc 1.23 reads past the message on
                                   these (SIGSEGV) unless the client checks replies first.
                  reply-twice      the answer, then the same bytes again (read by the
                                   client as the answer to its next command)
                  response-to-off-by-one
                                   the answer with responseTo the request's requestID - 1
                and, acting at once on the whole server:
                  refuse           the listening socket is closed (new connections are refused)
                                   and every connection is dropped, until "clear"
                  drop             every open connection is closed; new ones are accepted
                  clear            removes the faults (those of "command" only, when given)
                                   and listens again on the same port after "refuse"
                "times": the fault acts on n commands, then ends (0 or absent: until cleared).
                A new fault replaces the one for the same command and database.
  POST /clear   removes every script and fault (and ends "refuse").
  GET /commands[?all=1][&relaxed=1]
                [{"seq", "command" (as sent), "db" ($db), "doc" (canonical extended JSON;
                  relaxed with relaxed=1), "conn", "user" (authenticated user name or null),
                  "auth_db", "op" ("msg" or "query"), "flags" (the message's flags: an
                  OP_MSG's, or an OP_QUERY's), "answer"}, ...] in arrival order; the
                driver's handshake and heartbeat hellos (sent as OP_QUERY) only with all=1.
                "answer" says what answered: "world", "handler", "script", "unauthorized",
                "unknown", "fault:<kind>". The last 20000 commands are kept.
  POST /reset   forgets the recorded commands.
  GET /users    [{"user", "db", "roles": [{"role", "db"}], "mechanisms"}] (no secrets).
  POST /users   {"user", "pwd", "db"?, "roles"?, "mechanisms"?} adds or replaces a user.
  GET /connections  [{"conn", "open", "user", "auth_db", "app", "tls", "client_cert",
                  "commands"}] (the last 1000 connections).
  POST /world   {"world": name} switches the world (like a restart: cursors and profiler
                levels are reset, collections reloaded; users, scripts, faults and the record
                stay).
  GET /world    {"world", "role", "version", "maxWireVersion", "replies": {command: doc},
                 "moving": {command: {path: step}}, "collections": [ns, ...]}: the fixed
                replies as served (canonical JSON); a reply with moving counters is shown as
                at the world's load, and each answer adds step × the whole seconds since then
                at each path (worlds.json: "moving"). Uptimes move that way, so switching the
                world (POST /world) makes the uptime fall, as a server restart does.
  POST /collection {"ns": "db.coll", "docs": [doc, ...], "append": bool?} sets (or extends)
                the documents that find, count and aggregate read; "docs": null removes it.
  POST /getlog, GET /getlog
                a moving log for getLog "global": real logs fed in batches, answers that
                overlap as a server's do, scheduled errors (mongo/getlog.py).
  POST /profile, POST /top   real profiler entries at chosen times, the real top replies
                (mongo/profiler.py).
  POST /load, GET /load
                a steady load of n operations a second over k query shapes, seen in the
                profiler, the log (getLog) and currentOp (mongo/load.py).
  POST /backlog {"operations": n, "bytes": b?, ...}
                n operations of the load's shapes in currentOp at once, each of at least b
                bytes: a server fallen behind its load (mongo/load.py).
  POST /sizes, GET /sizes
                n collections of a database, each with collStats figures of its own
                (mongo/sizes.py).
"""

import argparse
import collections
import json
import os
import signal
import socket
import ssl
import sys
import threading
import traceback
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The server needs pymongo's bson alone, but bson.json_util and mockupdb import the pymongo
# package, whose optional extras (dnspython for SRV lookups, pyOpenSSL, requests for DNS over
# HTTPS) take half of its start-up. Marked absent, pymongo takes its plain paths.
for _extra in ("dns", "OpenSSL", "requests"):
    sys.modules.setdefault(_extra, None)

from mongo import certs, commands, fixtures, profiler, scram, wire  # noqa: E402
from mongo import explain  # noqa: E402,F401  (registers explain and listIndexes)
from mongo import getlog  # noqa: E402
from mongo import load  # noqa: E402
from mongo import sizes  # noqa: E402
from mongo.world import Catalogue, WorldError, error_doc  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _pseudo(ns):
    """A namespace that is no collection ("admin.$currentOp"); "local.oplog.$main" is a
    collection."""
    return ns.split(".", 1)[1].startswith("$")


# Control routes of the command modules: (method, path) -> fn(server, body) -> reply or None.
CONTROL_ROUTES = {**getlog.ROUTES, **profiler.ROUTES, **load.ROUTES, **sizes.ROUTES}

MAX_RECORD = 20000
MAX_CONNECTIONS_KEPT = 1000
MAX_CONVERSATIONS = 8
FAULT_KINDS = ("delay", "no-reply", "close-mid-reply", "error", "corrupt") + wire.MISMATCHES
# Faults that send (or hold back) the answer the command would have had.
ANSWERED_FAULTS = ("delay", "close-mid-reply", "corrupt") + wire.MISMATCHES
SERVER_KINDS = ("refuse", "drop", "clear")


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def command_key(name):
    lname = (name or "").lower()
    return "hello" if lname in commands.HELLO_NAMES else lname


# --- users ------------------------------------------------------------------------------------

class User:
    def __init__(self, name, db, password, roles, mechanisms):
        self.name, self.db = name, db
        self.roles = roles
        self.mechanisms = list(mechanisms)
        self.user_id = commands.as_binary(uuid.uuid4())
        self.set_password(password)

    def set_password(self, password, mechanisms=None):
        if mechanisms is not None:
            self.mechanisms = list(mechanisms)
        self.creds = {m: scram.make_credentials(m, self.name, password) for m in self.mechanisms}

    def info(self):
        return {"_id": "%s.%s" % (self.db, self.name), "userId": self.user_id, "user": self.name,
                "db": self.db, "roles": [dict(r) for r in self.roles],
                "mechanisms": list(self.mechanisms)}

    def public(self):
        return {"user": self.name, "db": self.db, "roles": [dict(r) for r in self.roles],
                "mechanisms": list(self.mechanisms)}


class Users:
    def __init__(self):
        self._lock = threading.Lock()
        self._users = {}

    def add(self, name, db, password, roles, mechanisms=scram.MECHANISMS):
        user = User(name, db, password, roles, mechanisms)
        with self._lock:
            self._users[(db, name)] = user
        return user

    def get(self, db, name):
        with self._lock:
            return self._users.get((db, name))

    def update(self, db, name, password, roles, mechanisms):
        with self._lock:
            user = self._users.get((db, name))
        if user is None:
            return False
        if password is not None:
            user.set_password(password, mechanisms)
        if roles is not None:
            user.roles = roles
        return True

    def remove(self, db, name):
        with self._lock:
            return self._users.pop((db, name), None) is not None

    def all(self):
        with self._lock:
            return list(self._users.values())

    def any(self):
        with self._lock:
            return bool(self._users)


# --- cursors ----------------------------------------------------------------------------------

class Cursors:
    """Open cursors, the oldest forgotten beyond MAX_CURSORS."""

    def __init__(self):
        self._lock = threading.Lock()
        self._open = collections.OrderedDict()

    def open(self, ns, docs):
        cid = commands.random_cursor_id()
        with self._lock:
            self._open[cid] = (ns, list(docs))
            while len(self._open) > commands.MAX_CURSORS:
                self._open.popitem(last=False)
        return cid

    def next(self, cid, ns, batch_size):
        """(batch, id left open or 0), or (None, 0) for an unknown cursor."""
        with self._lock:
            entry = self._open.get(cid)
            if entry is None or entry[0] != ns:
                return None, 0
            docs = entry[1]
            n = len(docs) if not batch_size else int(batch_size)
            batch, rest = docs[:n], docs[n:]
            if rest:
                self._open[cid] = (ns, rest)
                return batch, cid
            del self._open[cid]
            return batch, 0

    def kill(self, cid):
        with self._lock:
            return self._open.pop(cid, None) is not None

    def clear(self):
        with self._lock:
            self._open.clear()


# --- scripts and faults -----------------------------------------------------------------------

class Script:
    def __init__(self, body):
        self.key = command_key(body["command"])
        self.db = body.get("db")
        replies = body["replies"] if "replies" in body else [body["reply"]]
        if not replies:
            raise ValueError("a script needs at least one reply")
        self.replies = []
        for r in replies:
            if isinstance(r, dict) and "$fault" in r:
                self.replies.append(Fault(dict(r["$fault"], command=body["command"])))
            else:
                doc = fixtures.ext_value(r)
                if not body.get("raw"):
                    doc.setdefault("ok", 1.0)
                self.replies.append(doc)
        self.raw = bool(body.get("raw"))
        self.times = int(body.get("times") or 0)
        self.used = 0

    def take(self):
        i = min(self.used, len(self.replies) - 1)
        self.used += 1
        return self.replies[i]

    @property
    def spent(self):
        return self.times and self.used >= self.times


class Fault:
    def __init__(self, body):
        self.kind = body["kind"]
        if self.kind not in FAULT_KINDS:
            raise ValueError("unknown fault kind %r" % self.kind)
        self.key = command_key(body["command"]) if body.get("command") else None
        self.db = body.get("db")
        self.delay_ms = int(body.get("delay_ms") or 0)
        err = body.get("error") or {"code": 1, "codeName": "InternalError",
                                    "errmsg": "injected failure"}
        self.error = error_doc(fixtures.ext_value(err))
        self.how = body.get("how", "element-type")
        if self.kind == "corrupt" and self.how not in wire.CORRUPTIONS:
            raise ValueError("unknown corruption %r" % self.how)
        self.include_hello = bool(body.get("include_hello"))
        self.times = int(body.get("times") or 0)
        self.used = 0

    def matches(self, key, db):
        if self.key is None:
            if key == "hello" and not self.include_hello:
                return False
        elif self.key != key:
            return False
        return self.db is None or self.db == db

    @property
    def spent(self):
        return self.times and self.used >= self.times


# --- connections ------------------------------------------------------------------------------

class Conn:
    def __init__(self, cid, sock, tls):
        self.id = cid
        self.sock = sock
        self.tls = tls
        self.user = None
        self.conversations = collections.OrderedDict()
        self.next_conversation = 1
        self.app = None
        self.client_cert = None
        self.open = True
        self.commands = 0

    def new_conversation(self, make):
        conv = make(self.next_conversation)
        self.next_conversation += 1
        self.conversations[conv.id] = conv
        while len(self.conversations) > MAX_CONVERSATIONS:
            self.conversations.popitem(last=False)
        return conv

    def authenticate(self, user):
        self.user = user

    def close(self):
        self.open = False
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def describe(self):
        return {"conn": self.id, "open": self.open,
                "user": self.user.name if self.user else None,
                "auth_db": self.user.db if self.user else None, "app": self.app,
                "tls": self.tls, "client_cert": self.client_cert, "commands": self.commands}


def _subject(cert):
    if not cert:
        return None
    parts = []
    for rdn in cert.get("subject", ()):
        for k, v in rdn:
            parts.append("%s=%s" % ({"commonName": "CN", "organizationName": "O",
                                     "countryName": "C"}.get(k, k), v))
    return ",".join(parts)


# --- the server -------------------------------------------------------------------------------

class Server:
    def __init__(self, catalogue, world_name, tls_context=None, verbose=False):
        self.catalogue = catalogue
        self.tls_context = tls_context
        self.verbose = verbose
        self.users = Users()
        self.cursors = Cursors()
        self.auth_required = False
        self._lock = threading.Lock()
        self._scripts = []
        self._faults = []
        self._record = collections.deque(maxlen=MAX_RECORD)
        self._seq = 0
        self._conns = collections.OrderedDict()
        self._next_conn = 1
        self._listener = None
        self._refusing = False
        self.port = 0
        self._stopped = threading.Event()
        self.set_world(world_name)

    # world state

    def set_world(self, name):
        world = self.catalogue.build(name)
        with self._lock:
            self.world = world
            self._collections = {ns: list(docs) for ns, docs in world.collections.items()}
            self._profile = {}
        self.cursors.clear()

    def collection(self, ns):
        with self._lock:
            return list(self._collections.get(ns, []))

    def has_collection(self, ns):
        with self._lock:
            return ns in self._collections

    def set_collection(self, ns, docs, append):
        with self._lock:
            if docs is None:
                self._collections.pop(ns, None)
            elif append:
                self._collections.setdefault(ns, []).extend(docs)
            else:
                self._collections[ns] = list(docs)

    def collection_names(self, db):
        with self._lock:
            return sorted(ns for ns in self._collections
                          if ns.startswith(db + ".") and not _pseudo(ns))

    def databases(self):
        with self._lock:
            dbs = {k: dict(v) for k, v in self.world.databases.items()}
            for ns in self._collections:
                if _pseudo(ns):
                    continue
                dbs.setdefault(ns.split(".", 1)[0], {})
        return sorted(dbs.items())

    def profile_state(self, db, base):
        """{"was", "slowms", "sampleRate"}: the level of `db`, the server-wide settings."""
        with self._lock:
            return {"was": self._profile.get(("level", db), base.get("was", 0)),
                    "slowms": self._profile.get("slowms", base.get("slowms", 100)),
                    "sampleRate": self._profile.get("sampleRate", base.get("sampleRate", 1.0))}

    def set_profile_state(self, db, level, slowms, sample_rate):
        with self._lock:
            self._profile[("level", db)] = level
            if slowms is not None:
                self._profile["slowms"] = slowms
            if sample_rate is not None:
                self._profile["sampleRate"] = sample_rate

    # listening

    def listen(self, port=0):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", port))
        sock.listen(128)
        self.port = sock.getsockname()[1]
        self._listener = sock
        threading.Thread(target=self._accept_loop, args=(sock,), name="accept",
                         daemon=True).start()

    def _accept_loop(self, listener):
        while not self._stopped.is_set():
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                if self._refusing:
                    sock.close()
                    continue
                conn = Conn(self._next_conn, sock, self.tls_context is not None)
                self._next_conn += 1
                self._conns[conn.id] = conn
                while len(self._conns) > MAX_CONNECTIONS_KEPT:
                    self._conns.popitem(last=False)
            threading.Thread(target=self._serve, args=(conn,), name="conn%d" % conn.id,
                             daemon=True).start()

    def _close_listener(self):
        sock, self._listener = self._listener, None
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def drop_all(self):
        with self._lock:
            conns = [c for c in self._conns.values() if c.open]
        for c in conns:
            c.close()

    def refuse(self):
        with self._lock:
            self._refusing = True
        self._close_listener()
        self.drop_all()

    def unrefuse(self):
        with self._lock:
            was, self._refusing = self._refusing, False
        if was:
            self.listen(self.port)

    def stop(self):
        self._stopped.set()
        self._close_listener()
        self.drop_all()

    # connections

    def _serve(self, conn):
        sock = conn.sock
        try:
            if self.tls_context is not None:
                sock.settimeout(10)
                sock = self.tls_context.wrap_socket(sock, server_side=True)
                sock.settimeout(None)
                conn.sock = sock
                conn.client_cert = _subject(sock.getpeercert())
            while conn.open:
                req = wire.read_request(sock)
                if not wire.is_command(req):
                    log("conn%d: unsupported message %r" % (conn.id, req))
                    break
                if not self._handle(conn, sock, req):
                    break
        except (wire.Closed, OSError, ssl.SSLError) as e:
            if self.verbose:
                log("conn%d: closed: %s" % (conn.id, e))
        except Exception:
            traceback.print_exc()
        finally:
            conn.open = False
            try:
                sock.close()
            except OSError:
                pass

    def _take_fault(self, key, db):
        with self._lock:
            for f in self._faults:
                if f.matches(key, db):
                    f.used += 1
                    if f.spent:
                        self._faults.remove(f)
                    return f
        return None

    def _take_script(self, key, db):
        with self._lock:
            for s in self._scripts:
                if s.key == key and (s.db is None or s.db == db):
                    reply = s.take()
                    if s.spent:
                        self._scripts.remove(s)
                    return s, reply
        return None, None

    def _handle(self, conn, sock, req):
        """Answers one command; False when the connection is to be closed."""
        doc = req.doc
        db = req.namespace
        name = next(iter(doc)) if doc else ""
        key = command_key(name)
        op = "msg" if wire.is_op_msg(req) else "query"
        if key == "hello" and op == "query" and isinstance(doc.get("client"), dict):
            conn.app = (doc["client"].get("application") or {}).get("name", conn.app)
        with self._lock:
            self._seq += 1
            entry = {"seq": self._seq, "command": name, "db": db, "doc": doc, "conn": conn.id,
                     "user": conn.user.name if conn.user else None,
                     "auth_db": conn.user.db if conn.user else None, "op": op,
                     "flags": req.flags, "answer": None}
            self._record.append(entry)
            world = self.world
            conn.commands += 1
        if self.verbose:
            log("conn%d %s %s.%s" % (conn.id, op, db, name))

        fault = self._take_fault(key, db)
        reply, answer = None, None
        if fault is None or fault.kind in ANSWERED_FAULTS:
            reply, answer, fault = self._answer(conn, doc, db, key, world, fault)
        if fault is not None:
            entry["answer"] = "fault:" + fault.kind
            return self._send_faulty(conn, sock, req, fault, reply)
        entry["answer"] = answer
        if wire.expects_reply(req):
            sock.sendall(wire.reply_bytes(req, reply))
        return True

    def _answer(self, conn, doc, db, key, world, fault):
        """(reply, what answered, fault still to apply)."""
        ctx = commands.Ctx(self, conn, doc, db, world)
        if (self.auth_required and conn.user is None and
                ctx.lname not in commands.NO_AUTH_NEEDED):
            return error_doc({"code": 13, "codeName": "Unauthorized",
                              "errmsg": "command %s requires authentication" % ctx.name}), \
                "unauthorized", fault
        script, scripted = self._take_script(key, db)
        if isinstance(scripted, Fault):
            turn, script, scripted = scripted, None, None
            if turn.kind not in ANSWERED_FAULTS:
                return None, "script", turn
            # These still need the normal answer, which they then delay or break.
            fault = fault or turn
        if script is not None and key == "hello" and not script.raw:
            ctx.hello_template = scripted
            return self._run_handler(ctx), "script", fault
        if script is not None:
            return scripted, "script", fault
        handler = commands.HANDLERS.get(ctx.lname)
        if handler is not None:
            return self._run_handler(ctx), "handler", fault
        arg = doc.get(ctx.name) if doc else None
        reply = world.reply(ctx.lname, db, arg, arg if isinstance(arg, str) else None)
        if reply is not None:
            return reply, "world", fault
        return error_doc({"code": 59, "codeName": "CommandNotFound",
                          "errmsg": "no such command: '%s'" % ctx.name}), "unknown", fault

    def _run_handler(self, ctx):
        try:
            return commands.HANDLERS[ctx.lname](ctx)
        except commands.CommandError as e:
            return e.doc
        except Exception as e:
            traceback.print_exc()
            return error_doc({"code": 1, "codeName": "InternalError",
                              "errmsg": "test server: %s: %s" % (type(e).__name__, e)})

    def _send_faulty(self, conn, sock, req, fault, reply):
        kind = fault.kind
        if kind == "no-reply":
            return True
        if kind == "delay":
            if self._stopped.wait(fault.delay_ms / 1000.0):
                return False
            if wire.expects_reply(req):
                sock.sendall(wire.reply_bytes(req, reply))
            return True
        if kind == "error":
            sock.sendall(wire.reply_bytes(req, fault.error))
            return True
        if kind == "close-mid-reply":
            data = wire.reply_bytes(req, reply)
            sock.sendall(data[:max(1, len(data) // 2)])
            return False
        if kind == "corrupt":
            sock.sendall(wire.corrupt_bytes(req, reply, fault.how))
            return fault.how != "message-length"
        if kind in wire.MISMATCHES:
            sock.sendall(wire.mismatched_bytes(req, reply, kind))
        return True

    # control operations

    def add_script(self, body):
        if body.get("clear"):
            key, db = command_key(body["command"]), body.get("db")
            with self._lock:
                self._scripts = [s for s in self._scripts if not (s.key == key and s.db == db)]
            return
        script = Script(body)
        with self._lock:
            self._scripts = [s for s in self._scripts
                             if not (s.key == script.key and s.db == script.db)]
            self._scripts.insert(0, script)

    def add_fault(self, body):
        kind = body.get("kind")
        if kind == "refuse":
            self.refuse()
        elif kind == "drop":
            self.drop_all()
        elif kind == "clear":
            if body.get("command"):
                key = command_key(body["command"])
                with self._lock:
                    self._faults = [f for f in self._faults if f.key != key]
            else:
                with self._lock:
                    self._faults = []
                self.unrefuse()
        else:
            fault = Fault(body)
            with self._lock:
                self._faults = [f for f in self._faults
                                if not (f.key == fault.key and f.db == fault.db)]
                self._faults.append(fault)

    def clear(self):
        with self._lock:
            self._scripts, self._faults = [], []
        self.unrefuse()

    def commands_record(self, all_commands, relaxed):
        with self._lock:
            entries = list(self._record)
        out = []
        convert = fixtures.relaxed if relaxed else fixtures.canonical
        for e in entries:
            if not all_commands and e["op"] == "query" and command_key(e["command"]) == "hello":
                continue
            row = dict(e)
            row["doc"] = convert(e["doc"])
            out.append(row)
        return out

    def reset_record(self):
        with self._lock:
            self._record.clear()

    def connections(self):
        with self._lock:
            return [c.describe() for c in self._conns.values()]

    def world_info(self):
        with self._lock:
            world = self.world
            colls = sorted(self._collections)
        return {"world": world.name, "role": world.role, "version": world.version["version"],
                "maxWireVersion": world.max_wire_version, "replies": world.templates(),
                "moving": world.moving(), "collections": colls}


# --- control ----------------------------------------------------------------------------------

class Control(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "mongo-peer"

    def log_message(self, fmt, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        return json.loads(raw.decode("utf-8")) if raw.strip() else {}

    def _send(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _dispatch(self, method):
        peer = self.server.peer
        url = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(url.query)
        flag = lambda k: q.get(k, ["0"])[0] not in ("0", "", "false")
        try:
            body = self._body() if method == "POST" else {}
            route = (method, url.path)
            if route == ("GET", "/commands"):
                return self._send(200, peer.commands_record(flag("all"), flag("relaxed")))
            if route == ("POST", "/reset"):
                peer.reset_record()
            elif route == ("POST", "/reply"):
                peer.add_script(body)
            elif route == ("POST", "/fault"):
                peer.add_fault(body)
            elif route == ("POST", "/clear"):
                peer.clear()
            elif route == ("GET", "/users"):
                return self._send(200, [u.public() for u in peer.users.all()])
            elif route == ("POST", "/users"):
                db = body.get("db", "admin")
                peer.users.add(body["user"], db, body["pwd"],
                               commands._roles(body.get("roles", default_roles(db)), db),
                               body.get("mechanisms") or scram.MECHANISMS)
            elif route == ("GET", "/connections"):
                return self._send(200, peer.connections())
            elif route == ("POST", "/world"):
                peer.set_world(body["world"])
            elif route == ("GET", "/world"):
                return self._send(200, peer.world_info())
            elif route in CONTROL_ROUTES:
                result = CONTROL_ROUTES[route](peer, body)
                if result is not None:
                    return self._send(200, result)
            elif route == ("POST", "/collection"):
                docs = body.get("docs")
                peer.set_collection(body["ns"], None if docs is None else
                                    fixtures.ext_value(docs), bool(body.get("append")))
            else:
                return self._send(404, {"error": "no such control path: %s %s" % route})
            return self._send(200, {"ok": True})
        except (KeyError, ValueError, TypeError, WorldError, commands.CommandError,
                scram.ScramError, OSError) as e:
            return self._send(400, {"error": "%s: %s" % (type(e).__name__, e)})

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")


def default_roles(db):
    return [{"role": "root", "db": "admin"}] if db == "admin" else [{"role": "dbOwner", "db": db}]


def parse_user(text):
    name, sep, rest = text.partition(":")
    if not sep or not name:
        raise ValueError("--user wants NAME:PASSWORD[:DB], got %r" % text)
    password, db = rest, "admin"
    if ":" in rest:
        password, db = rest.rsplit(":", 1)
    return name, password, db


def tls_context(directory, require_client_cert):
    certs.make(directory)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(directory, "server.pem"))
    ctx.load_verify_locations(os.path.join(directory, "ca.pem"))
    ctx.verify_mode = ssl.CERT_REQUIRED if require_client_cert else ssl.CERT_OPTIONAL
    return ctx


def main():
    ap = argparse.ArgumentParser(description="MongoDB test server")
    ap.add_argument("--world", default="standalone-6.0")
    ap.add_argument("--fixtures", default=os.path.join(REPO, "tests", "fixtures", "real"))
    ap.add_argument("--user", action="append", default=[])
    ap.add_argument("--tls-dir")
    ap.add_argument("--tls-require-client-cert", action="store_true")
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    ctx = tls_context(args.tls_dir, args.tls_require_client_cert) if args.tls_dir else None
    server = Server(Catalogue(args.fixtures), args.world, ctx, args.verbose)
    for text in args.user:
        name, password, db = parse_user(text)
        server.users.add(name, db, password, default_roles(db))
    server.auth_required = bool(args.user)
    server.listen()

    control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    control.daemon_threads = True
    control.peer = server
    threading.Thread(target=control.serve_forever, name="control", daemon=True).start()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.exit_on_stdin_eof:
        def watch_stdin():
            while os.read(0, 4096):
                pass
            done.set()
        threading.Thread(target=watch_stdin, name="stdin", daemon=True).start()

    sys.stdout.write(json.dumps({"port": server.port, "control": control.server_address[1],
                                 "world": server.world.name, "tls_dir": args.tls_dir}) + "\n")
    sys.stdout.flush()
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)

    while not done.wait(3600):
        pass
    server.stop()
    control.shutdown()


if __name__ == "__main__":
    main()
