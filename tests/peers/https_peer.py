#!/usr/bin/python3
"""Recording HTTPS peer for the cloud-API and security-gateway tests.

Usage (Debian's python3; the standard library only):

  /usr/bin/python3 tests/peers/https_peer.py --dir DIR [--port-file FILE] [--rules FILE]
                                             [--plain] [--port N]

  --dir DIR        working directory. A throw-away CA (DIR/ca.pem) and a server certificate
                   for localhost and 127.0.0.1 signed by it (DIR/server.pem, DIR/server.key)
                   are made there with the openssl command unless they exist already.
  --port-file F    the chosen port is written to F (atomically, via a rename) once the peer
                   listens; it is also printed on standard output as "PORT <n>".
  --rules F        JSON rules file, read again whenever it changes (default DIR/rules.json).
  --plain          plain HTTP instead of HTTPS.
  --port N         port to listen on (default 0: any free port); always 127.0.0.1.

Every request is appended, before its answer is sent, as one JSON line to DIR/requests.jsonl:
  {"method", "path", "query", "headers": [[name, value], ...], "body", "body_b64",
   "body_len", "gzip_ok"}
"path" is without the query, "query" the raw text after "?" ("" when none); "body" is the
request body after undoing Content-Encoding gzip, as text (latin-1), "body_b64" the same bytes
in Base64; "gzip_ok" is false when a gzip body did not decompress.

Rules: a JSON object whose keys are "METHOD /path", "/path" or "*" (tried in that order); the
value says how to answer:
  {"status": 200, "reason": "OK", "headers": {"Name": "value"}, "body": "text" or
   "body_json": value or "body_b64": "...", "delay": seconds, "redirect": "location",
   "no_length": true (no Content-Length; the connection closes after the body),
   "gzip": true (compress the body and send Content-Encoding gzip), "close": true (close the
   connection without answering), "gzip_zeros": n (the body is n zero bytes, gzip-compressed,
   with Content-Encoding gzip: a "bomb" of about n/1000 bytes), "endless": true (a chunked
   body that never ends; the peer stops when the client goes)}
Without a matching rule the answer is 200 OK with an empty body and Content-Length 0.
Control requests: GET /_peer/requests answers the recorded requests as a JSON list; POST
/_peer/reset forgets them. Control requests are not recorded.
"""

import argparse
import base64
import functools
import gzip
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import zlib

LOCK = threading.Lock()


def make_certs(d):
    ca_key, ca_pem = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, pem = os.path.join(d, "server.key"), os.path.join(d, "server.pem")
    if os.path.exists(pem) and os.path.exists(key) and os.path.exists(ca_pem):
        return pem, key
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
        "-out", ca_pem, "-days", "2", "-subj", "/CN=qx test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(d, "server.csr")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=localhost")
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
        "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


@functools.lru_cache(maxsize=4)
def gzip_zeros(n):
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk, parts = bytes(1 << 20), []
    while n > 0:
        parts.append(z.compress(chunk[:min(n, len(chunk))]))
        n -= len(chunk)
    parts.append(z.flush())
    return b"".join(parts)


class Rules:
    def __init__(self, path):
        self.path, self.text, self.rules = path, None, {}

    def get(self, method, path):
        # Read at every request and compared by content: two writes within one tick of the
        # file system's clock may leave the same size and time stamp.
        try:
            with open(self.path) as f:
                text = f.read()
            if text != self.text:
                self.rules, self.text = json.loads(text), text
        except (OSError, ValueError):
            self.rules, self.text = {}, None
        for key in (method + " " + path, path, "*"):
            if key in self.rules:
                return self.rules[key]
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                line = self.rfile.readline().strip()
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(n) if n > 0 else b""

    def handle_any(self):
        path, _, query = self.path.partition("?")
        raw = self.read_body()
        if path == "/_peer/requests":
            with LOCK:
                try:
                    with open(self.server.log_path) as f:
                        data = "[" + ",".join(l.strip() for l in f if l.strip()) + "]"
                except OSError:
                    data = "[]"
            return self.answer(200, "OK", {"Content-Type": "application/json"}, data.encode())
        if path == "/_peer/reset":
            with LOCK:
                open(self.server.log_path, "w").close()
            return self.answer(200, "OK", {}, b"")
        body, gzip_ok = raw, True
        if self.headers.get("Content-Encoding", "").lower() == "gzip":
            try:
                body = gzip.decompress(raw)
            except Exception:
                body, gzip_ok = raw, False
        rec = {
            "method": self.command, "path": path, "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"), "body_b64": base64.b64encode(body).decode(),
            "body_len": len(raw), "gzip_ok": gzip_ok,
        }
        with LOCK:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(rec) + "\n")
        rule = self.server.rules.get(self.command, path)
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule.get("close"):
            self.close_connection = True
            return
        if rule.get("endless"):
            return self.answer_endless()
        headers = dict(rule.get("headers", {}))
        if "body_json" in rule:
            out = json.dumps(rule["body_json"]).encode()
        elif "body_b64" in rule:
            out = base64.b64decode(rule["body_b64"])
        else:
            out = rule.get("body", "").encode("latin-1")
        if rule.get("gzip"):
            out = gzip.compress(out)
            headers["Content-Encoding"] = "gzip"
        if rule.get("gzip_zeros"):
            out = gzip_zeros(int(rule["gzip_zeros"]))
            headers["Content-Encoding"] = "gzip"
        status = int(rule.get("status", 200))
        if "redirect" in rule:
            headers["Location"] = rule["redirect"]
            status = int(rule.get("status", 302))
        reason = rule.get("reason", self.responses.get(status, ("",))[0])
        self.answer(status, reason, headers, out, no_length=rule.get("no_length", False))

    def answer(self, status, reason, headers, body, no_length=False):
        self.send_response_only(status, reason)
        for k, v in headers.items():
            self.send_header(k, v)
        if no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def answer_endless(self):
        self.send_response_only(200, "OK")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk = b"%x\r\n" % (1 << 16) + b"x" * (1 << 16) + b"\r\n"
        self.close_connection = True
        try:
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):  # refused handshakes, resets: quiet
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port-file")
    ap.add_argument("--rules")
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    srv = Server(("127.0.0.1", a.port), Handler)
    srv.log_path = os.path.join(a.dir, "requests.jsonl")
    open(srv.log_path, "a").close()
    srv.rules = Rules(a.rules or os.path.join(a.dir, "rules.json"))
    if not a.plain:
        pem, key = make_certs(a.dir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pem, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True,
                                     do_handshake_on_connect=False)
    port = srv.server_address[1]
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, a.port_file)
    print("PORT", port, flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
