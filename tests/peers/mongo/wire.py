"""The wire protocol, on mockupdb's message classes: requests in, reply bytes out.

Requests are read with mockupdb's own parser (OP_QUERY commands, i.e. the handshake and the
monitor's heartbeats, and OP_MSG for everything after). Replies are built with its OpReply and
OpMsgReply. The corrupt variants are written here byte by byte; those that make a length inside
the message lie make libmongoc 1.23 itself read past the message and crash (SIGSEGV), so only a
client that checks replies before the driver parses them may be sent them.
"""

import struct

import bson
import mockupdb

# libmongoc sets exhaustAllowed (1 << 16) on awaitable hellos; mockupdb 1.8 knows it as 16 and
# rejects the real bit. The worlds never send topologyVersion, so no awaitable hello comes,
# but a reply scripted with one must not kill the connection thread.
mockupdb.OP_MSG_FLAGS["exhaustAllowed"] = 1 << 16
mockupdb._ALL_OP_MSG_FLAGS = 1 | 2 | (1 << 16)

MORE_TO_COME = 2


class Closed(Exception):
    """The client closed the connection."""


def read_request(sock):
    """The next request on `sock` (a mockupdb Request), or raises Closed."""
    try:
        return mockupdb.mock_server_receive_request(sock, None)
    except Exception as e:
        # mockupdb reports a closed peer as socket.error(ECONNRESET); a message it cannot
        # parse (an unknown opcode, a compressed message) ends the connection as well.
        raise Closed("%s: %s" % (type(e).__name__, e))


def is_op_msg(req):
    return isinstance(req, mockupdb.OpMsg)


def is_command(req):
    return isinstance(req, (mockupdb.OpMsg, mockupdb.Command))


def expects_reply(req):
    return not (is_op_msg(req) and req.flags & MORE_TO_COME)


# A text of a reply can only be valid UTF-8 in Python; U+FFFF (which no real reply holds) in
# a string value of a reply goes on the wire as these three bytes, which are not UTF-8. The
# lengths stay as they were: both are three bytes.
INVALID_UTF8_MARK = "\uffff"
INVALID_UTF8 = b"\xff\xfe\xfd"


def _marked_texts(value, out):
    if isinstance(value, str):
        if INVALID_UTF8_MARK in value:
            out.add(value)
    elif isinstance(value, dict):
        for v in value.values():
            _marked_texts(v, out)
    elif isinstance(value, (list, tuple)):
        for v in value:
            _marked_texts(v, out)
    return out


def _break_marked_texts(data, doc):
    mark = INVALID_UTF8_MARK.encode("utf-8")
    if mark not in data:
        return data
    # Whole strings with their terminating NUL, so that no number's bytes are touched.
    for text in _marked_texts(doc, set()):
        good = text.encode("utf-8") + b"\x00"
        data = data.replace(good, good.replace(mark, INVALID_UTF8))
    return data


def reply_bytes(req, doc):
    """The reply to `req` carrying `doc`, in the request's own message format."""
    if is_op_msg(req):
        data = mockupdb.OpMsgReply(doc).reply_bytes(req)
    else:
        data = mockupdb.OpReply(doc).reply_bytes(req)
    return _break_marked_texts(data, doc)


def _with_header(req, body, opcode, length=None):
    n = 16 + len(body) if length is None else length
    return struct.pack("<iiii", n, 1, req.request_id, opcode) + body


def _frame(req, doc_bytes):
    if is_op_msg(req):
        return _with_header(req, struct.pack("<I", 0) + b"\x00" + doc_bytes, mockupdb.OP_MSG)
    body = struct.pack("<iqii", 0, 0, 0, 1) + doc_bytes
    return _with_header(req, body, mockupdb.OP_REPLY)


def _insert_element(doc_bytes, element, first):
    inner = doc_bytes[4:-1]
    inner = element + inner if first else inner + element
    return struct.pack("<i", 4 + len(inner) + 1) + inner + b"\x00"


# Lengths inside a message that lie (the message itself is framed by its true length, unless
# the message length is the lie): how -> (where, the lying value).
LYING_LENGTHS = {
    "kind0-length-3": ("kind0", 3),
    "kind0-length-huge": ("kind0", 0x7FFFFFF0),
    "kind1-length-2": ("kind1", 2),
    "kind1-length-huge": ("kind1", 0x7FFFFFF0),
    "message-length-short": ("message", -3),
    "section-kind": ("kind", 7),
}

CORRUPTIONS = ("element-type", "utf8", "message-length") + tuple(LYING_LENGTHS)


def _lying(req, doc_bytes, where, value):
    """A reply whose `where` lies with `value` (see LYING_LENGTHS)."""
    if not is_op_msg(req):
        # OP_REPLY: the first document's length lies, or a second document is added whose
        # length lies, or the count of documents does.
        if where == "kind0":
            doc_bytes = struct.pack("<i", value) + doc_bytes[4:]
        elif where == "kind1":
            doc_bytes += struct.pack("<i", value) + b"\x00"
        fields = struct.pack("<iqii", 0, 0, 0, 2 if where == "kind" else 1)
        if where == "message":
            body = fields + doc_bytes
            return _with_header(req, body, mockupdb.OP_REPLY,
                                16 + len(body) + value)[:16 + len(body) + value]
        return _with_header(req, fields + doc_bytes, mockupdb.OP_REPLY)
    sections = b"\x00" + doc_bytes
    if where == "kind0":
        sections = b"\x00" + struct.pack("<i", value) + doc_bytes[4:]
    elif where == "kind1":
        # An extra document sequence {"docs": [doc]} whose size lies.
        sections += b"\x01" + struct.pack("<i", value) + b"docs\x00" + doc_bytes
    elif where == "kind":
        sections += bytes([value]) + doc_bytes
    body = struct.pack("<I", 0) + sections
    if where == "message":
        # The header claims fewer bytes than the sections take, and only that many are sent.
        n = 16 + len(body) + value
        return _with_header(req, body, mockupdb.OP_MSG, n)[:n]
    return _with_header(req, body, mockupdb.OP_MSG)


def corrupt_bytes(req, doc, how="element-type"):
    """A reply to `req` that is broken in the way `how` names.

    element-type    a well-framed reply whose document starts with an element of the
                    undefined type 0x22: libmongoc 1.23 reports the command as successful
                    (it cannot see "ok"), and bson_validate fails on the reply.
    utf8            a well-framed reply holding a string value with invalid UTF-8
                    ("bad": "\\xff\\xfe"): success, and bson_validate passes whatever its
                    flags (libbson 1.23 checks the UTF-8 of keys, never of string values);
                    the extended-JSON conversion returns NULL.
    message-length  a header claiming 0x7fffffff bytes: libmongoc fails the command with
                    "Message size ... is not within expected range" (domain 3 code 14).
    kind0-length-3, kind0-length-huge (0x7ffffff0)
                    the reply document's length lies (OP_REPLY: its first document's).
    kind1-length-2, kind1-length-huge (0x7ffffff0)
                    an extra kind-1 section (a sequence of the reply document) whose size lies
                    (OP_REPLY: an extra document whose length lies).
    message-length-short
                    the header claims 3 bytes fewer than the sections take (and that many are
                    sent).
    section-kind    a second section of the unknown kind 7 (OP_REPLY: a count of 2 documents
                    for one).
                    libmongoc 1.23 reads past the message on the OP_MSG forms (SIGSEGV).
    """
    encoded = bson.BSON.encode(doc)
    if how == "element-type":
        bad = b"\x22" + b"x\x00" + struct.pack("<i", 7)
        return _frame(req, _insert_element(encoded, bad, first=True))
    if how == "utf8":
        bad = b"\x02" + b"bad\x00" + struct.pack("<i", 3) + b"\xff\xfe\x00"
        return _frame(req, _insert_element(encoded, bad, first=False))
    if how == "message-length":
        good = reply_bytes(req, doc)
        return struct.pack("<i", 0x7FFFFFFF) + good[4:]
    if how in LYING_LENGTHS:
        return _lying(req, encoded, *LYING_LENGTHS[how])
    raise ValueError("unknown corruption %r (known: %s)" % (how, ", ".join(CORRUPTIONS)))


# Replies that are sound but do not answer the request they follow (the fault kinds of the
# same names):
#   reply-twice             the reply, then the same reply again; a client reads the copy as
#                           the reply to its next request
#   response-to-off-by-one  a reply whose responseTo is the request's requestID minus one
MISMATCHES = ("reply-twice", "response-to-off-by-one")


def mismatched_bytes(req, doc, kind):
    """The bytes sent for `req` under the mismatch `kind` (see MISMATCHES)."""
    data = reply_bytes(req, doc)
    if kind == "reply-twice":
        return data + data
    if kind == "response-to-off-by-one":
        return data[:8] + struct.pack("<i", req.request_id - 1) + data[12:]
    raise ValueError("unknown mismatch %r (known: %s)" % (kind, ", ".join(MISMATCHES)))
