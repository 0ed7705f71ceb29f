#!/usr/bin/python3
"""Precedence of qx-docpulse's option sources, the parameter store included.

The parameter store is tests/peers/ssm_peer.py on loopback over HTTPS with a throw-away
certificate; it checks every request's signature with botocore.

Usage: test_option_sources.py <path of qx-docpulse>
"""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import options_table  # noqa: E402

PEER = os.path.join(HERE, "..", "peers", "ssm_peer.py")
BINARY = None
FATAL_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] (?P<msg>.*)$")

PARAMETERS = {
    "/qx/first/log-level": "1",
    "/qx/first/host-id": "99",
    "/qx/first/max-sample-slots": "300",
    "/qx/first/sample-rate-limit": "60",
    "/qx/first/api-token": "tok-from-store",
    "/qx/first/proxy-uri": "http://u:pw@proxy.invalid:3128",
    "/qx/first/enable-offhost": "sideways",
    "/qx/first/tag-delimiters": ";",
    "/qx/first/nested/sample-interval": "1",
    "/qx/second/sample-rate-limit": "30",
    "/qx/second/sample-interval": "90",
    "/qx/second/enable-offhost": "profiler",
    "/qx/other/log-level": "7",
}


def refusing_port():
    """A socket bound to a loopback port without listening, so connections to the port are
    refused while the caller keeps it open; nothing else can take the port meanwhile."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


class Sources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.cert, cls.key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cls.key,
                        "-out", cls.cert, "-days", "1", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-addext", "basicConstraints=critical,CA:TRUE"],
                       check=True, capture_output=True)
        conf = {"region": "eu-west-1",
                "credentials": {"AKIDE2E": {"secret": "e2e/secret", "token": "e2e-session"},
                                "AKIDFILE": {"secret": "file-secret"}},
                "page_size": 2,
                "parameters": PARAMETERS}
        cls.peer_conf = os.path.join(d, "peer.json")
        with open(cls.peer_conf, "w", encoding="utf-8") as f:
            json.dump(conf, f)
        cls.peer_log = os.path.join(d, "peer.jsonl")
        cls.peer = subprocess.Popen(["/usr/bin/python3", PEER, cls.peer_conf, "--log", cls.peer_log,
                                     "--tls-cert", cls.cert, "--tls-key", cls.key],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    env={"PATH": "/usr/bin:/bin"})
        line = cls.peer.stdout.readline().decode()
        assert line.startswith("PORT "), line
        cls.port = int(line.split()[1])

    @classmethod
    def tearDownClass(cls):
        cls.peer.stdin.close()
        cls.peer.wait(timeout=10)
        cls.tmp.cleanup()

    def setUp(self):
        if os.path.exists(self.peer_log):
            os.unlink(self.peer_log)

    def write(self, name, text):
        path = os.path.join(self.tmp.name, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def aws_env(self, **over):
        env = {"AWS_ACCESS_KEY_ID": "AKIDE2E", "AWS_SECRET_ACCESS_KEY": "e2e/secret",
               "AWS_SESSION_TOKEN": "e2e-session", "AWS_REGION": "eu-west-1",
               "AWS_ENDPOINT_URL_SSM": "https://127.0.0.1:%d" % self.port, "AWS_CA_BUNDLE": self.cert,
               "QX_CONFIG_FILE": ""}
        env.update(over)
        return {k: v for k, v in env.items() if v is not None}

    def run_program(self, args, env):
        full = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(self.tmp.name, "home")}
        full.update(env)
        p = subprocess.run([BINARY] + args, env=full, capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def current(self, args, env):
        rc, out, err = self.run_program(args + ["--help-secret"], env)
        self.assertEqual(rc, 0, err)
        return options_table.parse_current(out)

    def requests(self):
        with open(self.peer_log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_precedence_table(self):
        f1 = self.write("f1.json", json.dumps(
            {"log-level": 3, "max-sample-slots": 100, "log-max-backups": 9, "tag-denylist": "db,origin",
             "not-an-option": 1}))
        f2 = self.write("f2.json", json.dumps(
            {"log-level": 2, "max-sample-slots": 200, "max-tag-slots": 2000000, "host-id": 8,
             "update-variables": 30, "log-max-backups": 10}))
        env = self.aws_env(QX_HOST_ID="7", QX_LOG_MAX_BACKUPS="many", QX_CONFIG_FILE=f1 + "," + f2,
                           QX_PARAMETER_STORE_PREFIX="/qx/first,/qx/second")
        cur = self.current(["--log-level=6", "--aggr-uri=127.0.0.1:9999"], env)
        want = [
            # option, value, where it comes from
            ("log-level", "6", "command line over everything"),
            ("aggr-uri", "127.0.0.1:9999", "command line replaces both defaults"),
            ("host-id", "7", "environment over files and store"),
            ("max-sample-slots", "100", "first file over second file and store"),
            ("log-max-backups", "9", "unusable environment value passed over"),
            ("max-tag-slots", "2000000", "an integer from a file stays an integer"),
            ("update-variables", "30", "second file"),
            ("tag-denylist", "db,origin", "first file"),
            ("sample-rate-limit", "60", "first prefix over second prefix"),
            ("sample-interval", "90", "second prefix; the nested parameter is not listed"),
            ("tag-delimiters", "; ", "store, padded to two characters"),
            ("api-token", "<sensitive>", "store, never shown"),
            ("proxy-uri", "http://u:xxxxx@proxy.invalid:3128", "store, password masked"),
            ("enable-offhost", "false", "unusable store value passed over"),
            ("parameter-store-prefix", "/qx/first,/qx/second", "environment"),
            ("query-log", "", "default"),
            ("max-avg-digest-rate", "10", "default"),
        ]
        for name, value, why in want:
            self.assertEqual(cur[name], value, "%s: %s" % (name, why))

        reqs = self.requests()
        self.assertEqual([(r["path"], r["token"]) for r in reqs],
                         [("/qx/first/", ""), ("/qx/first/", "tok2"), ("/qx/first/", "tok4"),
                          ("/qx/first/", "tok6"), ("/qx/second/", ""), ("/qx/second/", "tok2")])
        for r in reqs:
            self.assertTrue(r["signature_ok"], r)
            self.assertTrue(r["with_decryption"], r)
            self.assertEqual(r["access_key"], "AKIDE2E")
            self.assertIn("x-amz-security-token", r["signed_headers"])

    def test_store_from_a_file_prefix_and_shared_credentials(self):
        conf = self.write("p.json", json.dumps({"parameter-store-prefix": "/qx/other/"}))
        self.write("home/.aws/credentials", "[ops]\naws_access_key_id = AKIDFILE\n"
                                            "aws_secret_access_key = file-secret\n")
        env = self.aws_env(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None, AWS_SESSION_TOKEN=None,
                           AWS_PROFILE="ops", QX_CONFIG_FILE=conf)
        cur = self.current([], env)
        self.assertEqual(cur["log-level"], "7")
        reqs = self.requests()
        self.assertEqual([(r["path"], r["access_key"], r["signature_ok"]) for r in reqs],
                         [("/qx/other/", "AKIDFILE", True)])

    def test_unreadable_store_ends_the_process(self):
        refusing = refusing_port()
        self.addCleanup(refusing.close)
        cases = [
            ({"AWS_SECRET_ACCESS_KEY": "wrong"}, "api error InvalidSignatureException"),
            ({"AWS_SESSION_TOKEN": None}, "api error UnrecognizedClientException"),
            ({"AWS_ENDPOINT_URL_SSM": "https://127.0.0.1:%d" % refusing.getsockname()[1]}, "request send failed"),
            ({"AWS_CA_BUNDLE": None}, "request send failed"),
            ({"AWS_PROFILE": "nope"}, "failed to get shared config profile, nope"),
            ({"AWS_REGION": None}, "an AWS region is required, but was not found"),
        ]
        for over, want in cases:
            env = self.aws_env(QX_PARAMETER_STORE_PREFIX="/qx/first", **over)
            rc, out, err = self.run_program(["--host-id=1"], env)
            self.assertEqual((rc, out), (1, ""), over)
            m = FATAL_LINE.match(err.rstrip("\n"))
            self.assertTrue(m, err)
            self.assertIn(want, m["msg"], over)
            self.assertNotIn("e2e/secret", err)

    def test_store_not_asked_without_prefix(self):
        cur = self.current([], self.aws_env())
        self.assertEqual(cur["log-level"], "4")
        self.assertFalse(os.path.exists(self.peer_log))


def main():
    global BINARY
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
