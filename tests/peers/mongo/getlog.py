"""getLog "global" served from a moving log: real server logs fed in batches.

A feed holds the lines still to be logged and the server's in-memory log of the most recent
lines (the server keeps 1024). Each getLog "global" logs the next batch and answers with the
in-memory log, oldest first, so that consecutive answers overlap as a real server's do. Without
a feed, getLog is answered from the world (world.py).

Control (routes registered in the dispatcher of mongo_peer.py):
  POST /getlog  {"files": [path under the fixtures dir, ...]?, "lines": [text, ...]?,
                 "skip": n?, "limit": n?, "increasing_times": bool?, "batch": n? (10),
                 "window": n? (1024), "errors": {"<call>": {"code", "codeName", "errmsg"}}?}
                starts a feed: the lines of the files (".gz" is unpacked; the final newline of
                each line dropped), then "lines"; "skip" and "limit" cut that list;
                "increasing_times" keeps only the lines logged strictly after every line kept
                before them (lines without a time stay), so that no two polls can share a
                timestamp and no line is older than one before it. The n-th getLog
                (counted from 1) listed in "errors" fails with that error and logs nothing.
                {"clear": true} ends the feed.
  GET /getlog   {"active", "calls", "written", "pending", "lines": [every line of the feed]}.
Faults of POST /fault act on getLog as on any command; a fault that still needs the answer
(delay, close-mid-reply, corrupt) logs the batch, so the next answer carries its lines.
"""

import datetime
import gzip
import json
import os
import re
import threading

from . import commands
from .world import error_doc

_LOCK = threading.Lock()
_TEXT_TIME = re.compile(r"^(\S+)\s")


def _time_of(line):
    """The timestamp text of a log line (either form), or None."""
    if line.startswith("{"):
        try:
            t = json.loads(line).get("t")
        except ValueError:
            return None
        if isinstance(t, dict):
            return t.get("$date")
        return None
    m = _TEXT_TIME.match(line)
    return m.group(1) if m else None


def _instant(text):
    """The instant of a timestamp text ("2019-11-06T14:56:38.532+0000" or with "+00:00"),
    or None."""
    if not text:
        return None
    try:
        t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    if t.tzinfo is None:
        t = t.replace(tzinfo=datetime.timezone.utc)
    return t


def _read(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8", errors="surrogateescape", newline="\n") as f:
        return [l[:-1] if l.endswith("\n") else l for l in f]


class Feed:
    def __init__(self, fixtures_dir, body):
        lines = []
        for name in body.get("files", []):
            path = os.path.normpath(os.path.join(fixtures_dir, name))
            if not path.startswith(os.path.normpath(fixtures_dir) + os.sep):
                raise ValueError("not a fixture: %s" % name)
            lines.extend(_read(path))
        lines.extend(body.get("lines", []))
        skip = int(body.get("skip", 0))
        lines = lines[skip:]
        if "limit" in body:
            lines = lines[:int(body["limit"])]
        if body.get("increasing_times"):
            newest, kept = None, []
            for l in lines:
                t = _instant(_time_of(l))
                if t is not None:
                    if newest is not None and t <= newest:
                        continue
                    newest = t
                kept.append(l)
            lines = kept
        self.lines = lines
        self.batch = int(body.get("batch", 10))
        self.window = int(body.get("window", 1024))
        if self.batch < 0 or self.window < 1:
            raise ValueError("batch >= 0 and window >= 1 wanted")
        self.errors = {int(k): v for k, v in body.get("errors", {}).items()}
        self.written = 0
        self.calls = 0

    def answer(self):
        self.calls += 1
        err = self.errors.get(self.calls)
        if err is not None:
            return error_doc(dict(err))
        self.written = min(len(self.lines), self.written + self.batch)
        recent = self.lines[max(0, self.written - self.window):self.written]
        return {"totalLinesWritten": self.written, "log": recent, "ok": 1}

    def status(self):
        return {"active": True, "calls": self.calls, "written": self.written,
                "pending": len(self.lines) - self.written, "lines": self.lines}


def _feed(server):
    return getattr(server, "getlog_feed", None)


def control_set(server, body):
    with _LOCK:
        if body.get("clear"):
            server.getlog_feed = None
            return None
        server.getlog_feed = Feed(server.catalogue.fixtures_dir, body)
    return None


def control_get(server, _body):
    with _LOCK:
        feed = _feed(server)
        return feed.status() if feed else {"active": False}


ROUTES = {("POST", "/getlog"): control_set, ("GET", "/getlog"): control_get}

@commands.command("getLog")
def get_log(ctx):
    with _LOCK:
        feed = _feed(ctx.server)
        if feed is not None and ctx.arg == "global":
            return feed.answer()
    # No feed, or another log: what the world says.
    arg = ctx.arg
    reply = ctx.world.reply(ctx.lname, ctx.db, arg, arg if isinstance(arg, str) else None)
    if reply is None:
        raise commands.CommandError(59, "CommandNotFound", "no such command: '%s'" % ctx.name)
    return reply
