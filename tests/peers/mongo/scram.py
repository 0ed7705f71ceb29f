"""Server side of SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802, RFC 7677) as the MongoDB server does it.

Credentials are kept the way the server keeps them: salt, iteration count, StoredKey and
ServerKey; the password itself is not stored. SCRAM-SHA-1 hashes the MongoDB password digest,
hex(md5("<user>:mongo:<password>")); SCRAM-SHA-256 hashes the password after SASLprep. Only
plain ASCII passwords are prepared here (SASLprep leaves them as they are); a password with
other characters is refused when the user is made.
"""

import base64
import hashlib
import hmac
import os

MECHANISMS = ("SCRAM-SHA-1", "SCRAM-SHA-256")
_HASH = {"SCRAM-SHA-1": hashlib.sha1, "SCRAM-SHA-256": hashlib.sha256}
# The server's defaults (scramIterationCount, scramSHA256IterationCount).
ITERATIONS = {"SCRAM-SHA-1": 10000, "SCRAM-SHA-256": 15000}


class ScramError(Exception):
    pass


def _saslprep_ascii(password):
    if any(ord(c) > 126 or ord(c) < 32 for c in password):
        raise ScramError("only printable ASCII passwords are supported by this test server")
    return password


def _hmac(mech, key, msg):
    return hmac.new(key, msg, _HASH[mech]).digest()


def make_credentials(mech, user, password, salt=None, iterations=None):
    """{"salt", "iterationCount", "storedKey", "serverKey"} (base64 texts) for one mechanism."""
    if mech == "SCRAM-SHA-1":
        secret = hashlib.md5(("%s:mongo:%s" % (user, password)).encode()).hexdigest().encode()
        salt = salt or os.urandom(16)
    else:
        secret = _saslprep_ascii(password).encode()
        salt = salt or os.urandom(28)
    iterations = iterations or ITERATIONS[mech]
    salted = hashlib.pbkdf2_hmac(_HASH[mech]().name, secret, salt, iterations)
    client_key = _hmac(mech, salted, b"Client Key")
    stored_key = _HASH[mech](client_key).digest()
    server_key = _hmac(mech, salted, b"Server Key")
    b64 = lambda b: base64.b64encode(b).decode()
    return {"salt": b64(salt), "iterationCount": iterations, "storedKey": b64(stored_key),
            "serverKey": b64(server_key)}


def _attrs(message):
    out = {}
    for part in message.split(","):
        if len(part) >= 2 and part[1] == "=":
            out[part[0]] = part[2:]
    return out


def _unescape_name(name):
    return name.replace("=2C", ",").replace("=3D", "=")


def parse_client_first(payload):
    """(user, client-first-message-bare, client nonce) from the saslStart payload."""
    text = payload.decode("utf-8")
    if not (text.startswith("n,") or text.startswith("y,")):
        raise ScramError("channel binding is not supported")
    # gs2 header: "n," [authzid] ","
    second = text.index(",", 2)
    bare = text[second + 1:]
    attrs = _attrs(bare)
    if "n" not in attrs or "r" not in attrs:
        raise ScramError("malformed client-first message")
    return _unescape_name(attrs["n"]), bare, attrs["r"]


class Conversation:
    """One SCRAM exchange on one connection."""

    def __init__(self, conversation_id, mech, user, db, creds, bare, client_nonce,
                 skip_empty_exchange):
        self.id = conversation_id
        self.mech, self.user, self.db = mech, user, db
        self.creds = creds
        self.client_first_bare = bare
        self.nonce = client_nonce + base64.b64encode(os.urandom(24)).decode()
        self.skip_empty_exchange = skip_empty_exchange
        self.server_first = "r=%s,s=%s,i=%d" % (self.nonce, creds["salt"],
                                                creds["iterationCount"])
        self.step = 1
        self.done = False
        self.verified = False

    def first_reply(self):
        return self.server_first.encode()

    def client_final(self, payload):
        """Checks the client's proof; returns the server-final message, or raises ScramError."""
        text = payload.decode("utf-8")
        attrs = _attrs(text)
        if attrs.get("c") not in ("biws", "eSws"):
            raise ScramError("channel binding mismatch")
        if attrs.get("r") != self.nonce or "p" not in attrs:
            raise ScramError("nonce mismatch")
        without_proof = text[:text.rindex(",p=")]
        auth_message = ",".join([self.client_first_bare, self.server_first, without_proof])
        stored_key = base64.b64decode(self.creds["storedKey"])
        server_key = base64.b64decode(self.creds["serverKey"])
        proof = base64.b64decode(attrs["p"])
        signature = _hmac(self.mech, stored_key, auth_message.encode())
        if len(proof) != len(signature):
            raise ScramError("bad proof")
        client_key = bytes(a ^ b for a, b in zip(proof, signature))
        if not hmac.compare_digest(_HASH[self.mech](client_key).digest(), stored_key):
            raise ScramError("bad proof")
        self.verified = True
        self.step = 2
        server_signature = _hmac(self.mech, server_key, auth_message.encode())
        return ("v=" + base64.b64encode(server_signature).decode()).encode()
