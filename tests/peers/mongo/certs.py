#!/usr/bin/python3
"""Throw-away certificates for the TLS tests, made with the openssl command.

  /usr/bin/python3 tests/peers/mongo/certs.py DIR

makes in DIR (nothing is remade when DIR/ca.pem and DIR/server.pem exist):
  ca.pem, ca.key            a CA ("qx test CA")
  server.pem                the server's certificate and key in one PEM, signed by the CA,
                            for IP:127.0.0.1 and DNS:localhost (server.crt, server.key apart)
  client.pem                a client certificate (CN=qx-client) and its key in one PEM,
                            signed by the CA (client.crt, client.key apart)
  other-ca.pem, other-ca.key  a second, unrelated CA ("qx other CA")
  other-client.pem          a client certificate and key signed by the other CA
Keys are RSA 2048 without a passphrase; certificates are valid for two days.
"""

import os
import subprocess
import sys


def _run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _ca(d, name, cn):
    key, pem = os.path.join(d, name + ".key"), os.path.join(d, name + ".pem")
    _run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", pem,
         "-days", "2", "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return pem, key


def _leaf(d, name, cn, ca_pem, ca_key, ext):
    key, crt = os.path.join(d, name + ".key"), os.path.join(d, name + ".crt")
    csr, extfile = os.path.join(d, name + ".csr"), os.path.join(d, name + ".ext")
    _run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
         "-subj", "/CN=" + cn)
    with open(extfile, "w") as f:
        f.write(ext)
    _run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
         "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", extfile)
    with open(os.path.join(d, name + ".pem"), "w") as out:
        for part in (crt, key):
            with open(part) as f:
                out.write(f.read())
    os.remove(csr)
    os.remove(extfile)


def make(d):
    """Makes the set in directory `d` (see the module text); returns `d`."""
    os.makedirs(d, exist_ok=True)
    if os.path.exists(os.path.join(d, "ca.pem")) and os.path.exists(os.path.join(d, "server.pem")):
        return d
    ca_pem, ca_key = _ca(d, "ca", "qx test CA")
    other_pem, other_key = _ca(d, "other-ca", "qx other CA")
    _leaf(d, "client", "qx-client", ca_pem, ca_key,
          "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n")
    _leaf(d, "other-client", "qx-other-client", other_pem, other_key,
          "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n")
    # The server certificate last: its presence marks a complete set.
    _leaf(d, "server", "localhost", ca_pem, ca_key,
          "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
          "extendedKeyUsage=serverAuth\n")
    return d


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: certs.py DIR")
    make(sys.argv[1])
