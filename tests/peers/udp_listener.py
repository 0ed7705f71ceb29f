#!/usr/bin/python3
"""UDP listener standing in for the local aggregator agent in tests.

Usage (Debian's python3; the standard library only):

  /usr/bin/python3 tests/peers/udp_listener.py [--port-file FILE] [--out FILE]
                                               [--count N] [--idle SECONDS] [--port N]

  --port-file F  the chosen port is written to F (atomically, via a rename) once the socket
                 is bound; it is also printed on standard output as "PORT <n>".
  --out F        where the JSON lines go (default: standard output). Each line is flushed.
  --count N      exit after N datagrams (default: run until SIGTERM).
  --idle S       exit after S seconds without a datagram (default: never).
  --port N       port to bind on 127.0.0.1 (default 0: any free port).

One JSON line per datagram:
  packed form: {"form": "packed", "size": n, "host": h, "ts": t,
                "points": [{"name": s, "value": v, "type": "g"}, ...]}
  text form:   {"form": "text", "size": n, "host": host of the first line, "ts": null,
                "points": [{"host": h, "name": s, "value": v, "raw": "1.5us", "type": "t"}, ...]}
  an empty datagram (the sender's probe): {"form": "empty", "size": 0, "host": null, "ts": null,
                "points": []}
  anything else: {"form": "invalid", "size": n, "error": "...", "hex": "..."}
Values that JSON cannot hold are written as the strings "NaN", "+Inf" and "-Inf". In the text
form "value" is the number as written (microseconds for "us" values), "raw" the text itself.
A datagram is packed when its first two bytes (big-endian) equal its length and its points
decode exactly; otherwise it is read as text.
"""

import argparse
import json
import math
import os
import signal
import socket
import struct
import sys

HEADER = struct.Struct(">HHQI")
POINT = struct.Struct(">QBB")


def json_value(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "+Inf" if v > 0 else "-Inf"
    return v


def decode_packed(data):
    """The packed datagram as a record, or None when the bytes are not one."""
    if len(data) < HEADER.size:
        return None
    total, count, host, ts = HEADER.unpack_from(data, 0)
    if total != len(data):
        return None
    points, off = [], HEADER.size
    for _ in range(count):
        if off + POINT.size > len(data):
            return None
        bits, typ, n = POINT.unpack_from(data, off)
        off += POINT.size
        if off + n > len(data):
            return None
        name = data[off:off + n].decode("utf-8", "replace")
        off += n
        value = struct.unpack(">d", struct.pack(">Q", bits))[0]
        points.append({"name": name, "value": json_value(value), "type": chr(typ)})
    if off != len(data):
        return None
    return {"form": "packed", "size": len(data), "host": host, "ts": ts, "points": points}


def parse_number(raw):
    text = raw[:-2] if raw.endswith("us") else raw
    if text in ("NaN", "+Inf", "-Inf"):
        return text
    return float(text)


def decode_text(data):
    text = data.decode("utf-8")
    points = []
    for line in text.split("\n"):
        if line == "":
            continue
        fields = line.split(" ")
        if len(fields) == 4:
            host, name, raw, typ = int(fields[0]), fields[1], fields[2], fields[3]
        elif len(fields) == 3:
            host, name, raw, typ = 0, fields[0], fields[1], fields[2]
        else:
            raise ValueError("line with %d fields: %r" % (len(fields), line))
        points.append({"host": host, "name": name, "value": parse_number(raw), "raw": raw,
                       "type": typ})
    if not points:
        raise ValueError("no lines")
    return {"form": "text", "size": len(data), "host": points[0]["host"], "ts": None,
            "points": points}


def decode(data):
    if not data:
        return {"form": "empty", "size": 0, "host": None, "ts": None, "points": []}
    rec = decode_packed(data)
    if rec is not None:
        return rec
    try:
        return decode_text(data)
    except (ValueError, UnicodeDecodeError) as e:
        return {"form": "invalid", "size": len(data), "error": str(e), "hex": data.hex()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file")
    ap.add_argument("--out")
    ap.add_argument("--count", type=int, default=0)
    ap.add_argument("--idle", type=float, default=0)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    port = sock.getsockname()[1]
    if args.idle > 0:
        sock.settimeout(args.idle)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, args.port_file)
    print("PORT %d" % port, flush=True)

    out = open(args.out, "a") if args.out else sys.stdout
    seen = 0
    while args.count == 0 or seen < args.count:
        try:
            data = sock.recv(65535)
        except socket.timeout:
            break
        out.write(json.dumps(decode(data)) + "\n")
        out.flush()
        seen += 1


if __name__ == "__main__":
    main()
