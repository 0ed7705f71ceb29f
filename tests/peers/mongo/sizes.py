"""Many collections with sizes of their own, for the size collector under a large catalogue.

Control route (registered in mongo_peer.py):
  POST /sizes {"db": name, "count": n, "prefix": text? ("c")}
        adds n empty collections "<db>.<prefix><letters of i>" for i in 0 .. n-1 (letters:
        a, b, .., z, aa, ab, ..; no digits, which the agent's metric names fold together)
        to the server, so that listDatabases and listCollections list them, and gives each
        collStats figures of its own, which grow with i:
          count = 100 (i + 1), avgObjSize = 200 + i mod 50, size = count x avgObjSize,
          storageSize = size / 2 + 4096, nindexes = 1 + i mod 4,
          totalIndexSize = 4096 nindexes + 16 count.
        Answers {"ok": true, "db", "added": n, "sized": collections with figures in all}.
  GET /sizes  {"sized": n}.

collStats of such a collection is the world's collStats reply with these figures and its
"ns"; of any other collection, the world's own reply. Switching the world (POST /world)
reloads its collections: the added ones are gone, and their figures no longer served.
"""

import threading

from . import commands, load

_LOCK = threading.Lock()


def name(prefix, i):
    return prefix + load.field(i)[1:]


def figures(i):
    """The collStats figures of the i-th added collection."""
    count = 100 * (i + 1)
    avg = 200 + i % 50
    size = count * avg
    nindexes = 1 + i % 4
    return {"count": count, "avgObjSize": avg, "size": size, "storageSize": size // 2 + 4096,
            "nindexes": nindexes, "totalIndexSize": 4096 * nindexes + 16 * count}


def _sized(server):
    return server.__dict__.setdefault("sized_collections", {})


def control_set(server, body):
    db = body.get("db")
    n = int(body.get("count", 0))
    prefix = str(body.get("prefix", "c"))
    if not db or "." in db or "$" in db:
        raise ValueError("a database name without '.' or '$' is needed, got %r" % db)
    if n < 0 or not prefix or "$" in prefix:
        raise ValueError("count >= 0 and a prefix without '$' wanted")
    with _LOCK:
        sized = _sized(server)
        for i in range(n):
            ns = "%s.%s" % (db, name(prefix, i))
            server.set_collection(ns, [], False)
            sized[ns] = figures(i)
        return {"ok": True, "db": db, "added": n, "sized": len(sized)}


def control_get(server, _body):
    with _LOCK:
        return {"sized": len(_sized(server))}


ROUTES = {("POST", "/sizes"): control_set, ("GET", "/sizes"): control_get}


@commands.command("collStats")
def coll_stats(ctx):
    arg = ctx.arg
    reply = ctx.world.reply(ctx.lname, ctx.db, arg, arg if isinstance(arg, str) else None)
    if reply is None:
        raise commands.CommandError(59, "CommandNotFound", "no such command: '%s'" % ctx.name)
    ns = "%s.%s" % (ctx.db, arg)
    with _LOCK:
        fig = _sized(ctx.server).get(ns) if isinstance(arg, str) else None
    if fig is None or not ctx.server.has_collection(ns):
        return reply
    reply = dict(reply)
    reply.update(fig)
    reply["ns"] = ns
    return reply
