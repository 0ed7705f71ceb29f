"""Explain and index listing for the sample explainer's tests.

explain: {explain: {find | aggregate | ...}} is answered with the world's explain reply (the
real replies of tests/fixtures/real/explain); an inner command that is not a find, an
aggregate, a count, a distinct, an update or a delete fails as the server does. An aggregate
with explain: true is answered by commands.py from the same reply.

listIndexes: the index documents of a collection are the documents of the pseudo-collection
"<db>.$indexes.<coll>" when a test has set it (POST /collection), else the _id index alone;
a collection that does not exist fails with NamespaceNotFound, as on the server. A maxTimeMS
is accepted (and recorded, like every command).
"""

from . import commands
from .commands import CommandError, command

EXPLAINABLE = {"find", "aggregate", "count", "distinct", "update", "delete", "findandmodify"}


@command("explain")
def _explain(ctx):
    inner = ctx.arg
    if not isinstance(inner, dict) or not inner:
        raise CommandError(2, "BadValue", "explain command requires a nested object")
    verb = next(iter(inner))
    if verb.lower() not in EXPLAINABLE:
        raise CommandError(59, "CommandNotFound",
                           "Explain failed due to unknown command: %s" % verb)
    reply = ctx.world.reply("explain", ctx.db, inner.get(verb))
    if reply is None:
        raise CommandError(59, "CommandNotFound", "no such command: 'explain'")
    return reply


@command("listIndexes")
def _list_indexes(ctx):
    coll = ctx.arg
    if not isinstance(coll, str):
        raise CommandError(2, "BadValue", "collection name has invalid type")
    ns = "%s.%s" % (ctx.db, coll)
    scripted = "%s.$indexes.%s" % (ctx.db, coll)
    if ctx.server.has_collection(scripted):
        rows = list(ctx.server.collection(scripted))
    elif ns in ctx.server.collection_names(ctx.db):
        rows = [{"v": 2, "key": {"_id": 1}, "name": "_id_"}]
    else:
        raise CommandError(26, "NamespaceNotFound", "ns does not exist: %s" % ns)
    cursor = ctx.doc.get("cursor") or {}
    return commands._first_batch(ctx, ns, rows, cursor.get("batchSize"), False)
