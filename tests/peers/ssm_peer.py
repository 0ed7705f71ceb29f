#!/usr/bin/python3
"""A loopback parameter store (SSM GetParametersByPath) that checks request signatures.

Usage: ssm_peer.py CONFIG.json [--log LOG.jsonl] [--tls-cert CERT --tls-key KEY]

CONFIG.json:
  {"region": "eu-west-1",
   "credentials": {"AKID": {"secret": "...", "token": "... (optional)"}},
   "parameters": {"/qx/a/log-level": "6", ...},
   "page_size": 10,
   "repeat_token": false}

It listens on 127.0.0.1 on a free port, prints "PORT <n>" on standard output, and serves until
its standard input is closed. Every request is checked: the target, the content type, the
credential scope and the SigV4 signature, recomputed with botocore over the received request.
A request that fails a check gets HTTP 400 with an InvalidSignatureException (or
UnrecognizedClientException for an unknown key). GetParametersByPath lists the parameters
directly under the path (not recursive), sorted by name, page_size per page, with a NextToken
while more remain ("repeat_token" answers the last page's token again, to test that a client
stops on a repeated token). With --log, one JSON line per request records the path, the token,
the access key, whether the signature matched and the signed headers.
"""

import argparse
import hmac
import http.server
import json
import re
import ssl
import sys
import threading

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=(?P<key>[^/]+)/(?P<date>\d{8})/(?P<region>[^/]+)/"
    r"(?P<service>[^/]+)/aws4_request, SignedHeaders=(?P<signed>[^,]+), "
    r"Signature=(?P<sig>[0-9a-f]{64})$")


class Store:
    def __init__(self, conf, log_path):
        self.conf = conf
        self.log_path = log_path
        self.lock = threading.Lock()

    def log(self, record):
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def make_handler(store, scheme):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def reply(self, status, doc):
            body = json.dumps(doc).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/x-amz-json-1.1")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def fail(self, status, kind, message, record):
            record["error"] = kind
            store.log(record)
            self.reply(status, {"__type": "com.amazonaws.ssm#" + kind, "message": message})

        def check_signature(self, body, record):
            m = AUTH_RE.match(self.headers.get("Authorization", ""))
            if not m:
                return "InvalidSignatureException", "malformed Authorization header"
            record["access_key"] = m["key"]
            record["signed_headers"] = m["signed"].split(";")
            cred = store.conf["credentials"].get(m["key"])
            if cred is None:
                return "UnrecognizedClientException", "The security token included in the request is invalid."
            amz_date = self.headers.get("X-Amz-Date", "")
            if m["date"] != amz_date[:8] or m["region"] != store.conf["region"] or m["service"] != "ssm":
                return "InvalidSignatureException", "Credential should be scoped correctly."
            token = cred.get("token")
            if token is not None and self.headers.get("X-Amz-Security-Token") != token:
                return "UnrecognizedClientException", "The security token included in the request is invalid."
            signed = m["signed"].split(";")
            if "host" not in signed or "x-amz-date" not in signed:
                return "InvalidSignatureException", "host and x-amz-date must be signed"
            headers = {}
            for name in signed:
                values = self.headers.get_all(name)
                if values is None:
                    return "InvalidSignatureException", "signed header %s was not sent" % name
                if len(values) != 1:
                    return "InvalidSignatureException", "header %s sent twice" % name
                headers[name] = values[0]
            request = AWSRequest(method=self.command, url="%s://%s%s" % (scheme, headers["host"], self.path),
                                 data=body, headers=headers)
            request.context["timestamp"] = amz_date
            auth = SigV4Auth(Credentials(m["key"], cred["secret"], token), "ssm", store.conf["region"])
            canonical = auth.canonical_request(request)
            expected = auth.signature(auth.string_to_sign(request, canonical), request)
            record["signature_ok"] = hmac.compare_digest(expected, m["sig"])
            if not record["signature_ok"]:
                return "InvalidSignatureException", (
                    "The request signature we calculated does not match the signature you provided.")
            return None

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            record = {"method": "POST", "path_info": self.path}
            problem = self.check_signature(body, record)
            if problem:
                self.fail(400, problem[0], problem[1], record)
                return
            if self.headers.get("X-Amz-Target") != "AmazonSSM.GetParametersByPath":
                self.fail(400, "UnknownOperationException", "unknown target", record)
                return
            if self.headers.get("Content-Type") != "application/x-amz-json-1.1":
                self.fail(400, "SerializationException", "bad content type", record)
                return
            try:
                req = json.loads(body)
                path = req["Path"]
            except (ValueError, KeyError, TypeError):
                self.fail(400, "ValidationException", "bad request body", record)
                return
            record.update({"path": path, "token": req.get("NextToken", ""),
                           "with_decryption": req.get("WithDecryption", False)})
            names = sorted(n for n in store.conf["parameters"]
                           if n.startswith(path) and len(n) > len(path) and "/" not in n[len(path):])
            token = req.get("NextToken", "")
            start = int(token[3:]) if token.startswith("tok") else 0
            size = store.conf.get("page_size", 10)
            page = names[start:start + size]
            doc = {"Parameters": [{"Name": n, "Type": "String", "Value": store.conf["parameters"][n],
                                   "Version": 1} for n in page]}
            if start + size < len(names):
                doc["NextToken"] = "tok%d" % (start + size)
            elif store.conf.get("repeat_token") and token:
                doc["NextToken"] = token
            store.log(record)
            self.reply(200, doc)

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("config")
    ap.add_argument("--log")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    with open(args.config, encoding="utf-8") as f:
        conf = json.load(f)
    store = Store(conf, args.log)
    scheme = "https" if args.tls_cert else "http"
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(store, scheme))
    server.daemon_threads = True
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()  # until the test closes our input or ends
    server.shutdown()


if __name__ == "__main__":
    main()
