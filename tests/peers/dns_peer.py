#!/usr/bin/python3
"""A scripted DNS server on loopback for the SRV, TXT, CNAME and reverse-lookup tests.

Run with Debian's python3 (python3-dnslib):

  /usr/bin/python3 tests/peers/dns_peer.py [--records FILE] [--exit-on-stdin-eof]
                                          [--address IP] [--port N]

It answers UDP on 127.0.0.1 (or --address, a loopback address) on a port the system picks (or
--port: 53 lets a resolver configuration without ports name it; that needs root), and TCP on the
same port number when that is free, and prints one line on standard output when ready (nothing
else is written there):
  {"port": <udp port>, "tcp": true|false, "control": <control port>}

Records, as JSON (names without regard to case, with or without the final dot; "ttl" defaults
to 60):
  {"name": "_mongodb._tcp.c.example.com", "type": "SRV", "priority": 0, "weight": 0,
   "port": 27017, "target": "h1.c.example.com"}
  {"name": "c.example.com", "type": "TXT", "text": "authSource=admin&replicaSet=rs0"}
                                      ("texts": [..] for one record of several strings)
  {"name": "h1.c.example.com", "type": "A", "address": "127.0.0.1"}    (AAAA alike)
  {"name": "alias.example.com", "type": "CNAME", "target": "h1.c.example.com"}
  {"name": "1.0.0.127.in-addr.arpa", "type": "PTR", "target": "h1.c.example.com"}
and failures, in the same list:
  {"name": "c.example.com", "qtype": "SRV"?, "fail": "servfail" | "nxdomain" | "refused" |
   "silence", "times": n?}       (qtype absent: every type; times absent: until cleared)
A query for a name with a CNAME is answered with the CNAME and what its target holds. A name
the server does not know is NXDOMAIN; a known name without records of the type asked is an
empty NOERROR answer. Every answer is authoritative.

Control: HTTP/1.1 with JSON bodies on 127.0.0.1:<control>.
  POST /records {"records": [...], "append": bool?}   sets (or extends) records and failures
  POST /clear                                         removes every record and failure
  GET /queries   [{"seq", "name", "type", "id", "transport", "answer"}, ...] in arrival order
                 ("answer": "records", "nodata", "nxdomain", "servfail", "refused", "silence");
                 the last 10000 are kept
  POST /reset    forgets the recorded queries
"""

import argparse
import collections
import json
import os
import signal
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from dnslib import AAAA, CNAME, PTR, QTYPE, RCODE, RR, SRV, TXT, A, DNSError
from dnslib.server import DNSServer

MAX_QUERIES = 10000
FAILS = {"servfail": RCODE.SERVFAIL, "nxdomain": RCODE.NXDOMAIN, "refused": RCODE.REFUSED}


def norm(name):
    return str(name).rstrip(".").lower()


class Zone:
    def __init__(self):
        self._lock = threading.Lock()
        self._records = []
        self._fails = []
        self._queries = collections.deque(maxlen=MAX_QUERIES)
        self._seq = 0

    def set(self, entries, append):
        records, fails = [], []
        for e in entries:
            if "fail" in e:
                if e["fail"] not in FAILS and e["fail"] != "silence":
                    raise ValueError("unknown failure %r" % e["fail"])
                fails.append(dict(e, name=norm(e["name"]), used=0))
            else:
                records.append(self._rr(e))
        with self._lock:
            if not append:
                self._records, self._fails = [], []
            self._records.extend(records)
            self._fails.extend(fails)

    def clear(self):
        with self._lock:
            self._records, self._fails = [], []

    @staticmethod
    def _rr(e):
        kind = e["type"].upper()
        ttl = int(e.get("ttl", 60))
        name = norm(e["name"])
        if kind == "SRV":
            rdata = SRV(int(e.get("priority", 0)), int(e.get("weight", 0)), int(e["port"]),
                        e["target"])
        elif kind == "TXT":
            texts = e["texts"] if "texts" in e else [e["text"]]
            rdata = TXT([t.encode() for t in texts])
        elif kind == "A":
            rdata = A(e["address"])
        elif kind == "AAAA":
            rdata = AAAA(e["address"])
        elif kind == "CNAME":
            rdata = CNAME(e["target"])
        elif kind == "PTR":
            rdata = PTR(e["target"])
        else:
            raise ValueError("unsupported record type %r" % kind)
        return (name, kind, RR(name + ".", getattr(QTYPE, kind), rdata=rdata, ttl=ttl))

    def _failure(self, name, qtype):
        for f in self._fails:
            if f["name"] == name and f.get("qtype", qtype).upper() == qtype:
                f["used"] += 1
                if f.get("times") and f["used"] >= int(f["times"]):
                    self._fails.remove(f)
                return f["fail"]
        return None

    def answer(self, request, transport):
        """(reply or None for silence, what was answered)."""
        q = request.q
        name, qtype = norm(q.qname), QTYPE.get(q.qtype)
        reply = request.reply()
        reply.header.aa = 1
        with self._lock:
            self._seq += 1
            entry = {"seq": self._seq, "name": name, "type": qtype, "id": request.header.id,
                     "transport": transport, "answer": None}
            self._queries.append(entry)
            fail = self._failure(name, qtype)
            if fail is None:
                found = self._lookup(name, qtype, reply)
        if fail == "silence":
            entry["answer"] = "silence"
            return None
        if fail is not None:
            reply.header.rcode = FAILS[fail]
            entry["answer"] = fail
            return reply
        entry["answer"] = found
        if found == "nxdomain":
            reply.header.rcode = RCODE.NXDOMAIN
        return reply

    def _lookup(self, name, qtype, reply, depth=0):
        at_name = [r for r in self._records if r[0] == name]
        if not at_name:
            return "nxdomain" if depth == 0 else "nodata"
        wanted = [r for r in at_name if r[1] == qtype or qtype == "ANY"]
        if wanted:
            for r in wanted:
                reply.add_answer(r[2])
            return "records"
        cnames = [r for r in at_name if r[1] == "CNAME"]
        if cnames and depth < 8:
            reply.add_answer(cnames[0][2])
            self._lookup(norm(cnames[0][2].rdata.label), qtype, reply, depth + 1)
            return "records"
        return "nodata"

    def queries(self):
        with self._lock:
            return [dict(q) for q in self._queries]

    def reset(self):
        with self._lock:
            self._queries.clear()


class Resolver:
    def __init__(self, zone):
        self.zone = zone

    def resolve(self, request, handler):
        reply = self.zone.answer(request, handler.protocol)
        if reply is None:
            raise DNSError("silence")  # the handler sends nothing for a DNSError
        return reply


class QuietLogger:
    def __getattr__(self, name):
        return lambda *args: None


class Control(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = urllib.parse.urlparse(self.path).path
        if path == "/queries":
            return self._send(200, self.server.zone.queries())
        self._send(404, {"error": "no such control path: GET %s" % path})

    def do_POST(self):
        path = urllib.parse.urlparse(self.path).path
        n = int(self.headers.get("Content-Length") or 0)
        try:
            body = json.loads(self.rfile.read(n) or b"{}")
            zone = self.server.zone
            if path == "/records":
                zone.set(body.get("records", []), bool(body.get("append")))
            elif path == "/clear":
                zone.clear()
            elif path == "/reset":
                zone.reset()
            else:
                return self._send(404, {"error": "no such control path: POST %s" % path})
            self._send(200, {"ok": True})
        except (KeyError, ValueError, TypeError, DNSError) as e:
            self._send(400, {"error": "%s: %s" % (type(e).__name__, e)})


def main():
    ap = argparse.ArgumentParser(description="scripted DNS server")
    ap.add_argument("--records")
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    if not args.address.startswith("127."):
        ap.error("--address must be a loopback address")

    zone = Zone()
    if args.records:
        with open(args.records) as f:
            zone.set(json.load(f), False)
    resolver, logger = Resolver(zone), QuietLogger()
    udp = DNSServer(resolver, address=args.address, port=args.port, logger=logger)
    port = udp.server.server_address[1]
    udp.start_thread()
    try:
        tcp = DNSServer(resolver, address=args.address, port=port, tcp=True, logger=logger)
        tcp.start_thread()
    except OSError:
        tcp = None

    control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    control.daemon_threads = True
    control.zone = zone
    threading.Thread(target=control.serve_forever, daemon=True).start()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.exit_on_stdin_eof:
        def watch_stdin():
            while os.read(0, 4096):
                pass
            done.set()
        threading.Thread(target=watch_stdin, daemon=True).start()

    sys.stdout.write(json.dumps({"port": port, "tcp": tcp is not None,
                                 "control": control.server_address[1]}) + "\n")
    sys.stdout.flush()
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    while not done.wait(3600):
        pass


if __name__ == "__main__":
    main()
