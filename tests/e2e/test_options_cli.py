#!/usr/bin/python3
"""qx-docpulse's output options, option listings and configuration exits.

Usage: test_options_cli.py <path of qx-docpulse>
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import options_table  # noqa: E402

BINARY = None
FATAL_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] (?P<msg>.*)$")


def run(args, env=None, home=None):
    """Runs the program with a clean environment (no QX_ variables, no AWS files)."""
    base = {"PATH": "/usr/bin:/bin", "HOME": home or "/nonexistent"}
    base.update(env or {})
    p = subprocess.run([BINARY] + args, env=base, capture_output=True, timeout=30)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class OutputOptions(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        # The default configuration files may exist on a machine; name none.
        self.env = {"QX_CONFIG_FILE": ""}

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_version_and_build_version(self):
        for args, want in [(["--version"], "qx-docpulse version 1.8.438\n"),
                           (["-version"], "qx-docpulse version 1.8.438\n"),
                           (["--build-version"], "\n")]:
            rc, out, err = run(args)
            self.assertEqual((rc, out, err), (0, want, ""), args)
        rc, out, _ = run([], {"QX_VERSION": "true"})
        self.assertEqual((rc, out), (0, "qx-docpulse version 1.8.438\n"))

    def test_help_lists_visible_options_exactly(self):
        for flag in ["--help", "-h", "--h"]:
            rc, out, err = run([flag], self.env)
            self.assertEqual(rc, 0, flag)
            self.assertEqual(err, "")
            want = options_table.expected_usage(False, {"config-file": "", "help": "true"})
            self.assertEqual(out, want, flag)
        self.assertEqual(len([o for o in options_table.ALL if not o[3]]), 70)

    def test_help_secret_lists_every_option(self):
        rc, out, err = run(["--help-secret"], self.env)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, options_table.expected_usage(True, {"config-file": "", "help-secret": "true"}))
        self.assertEqual(len(options_table.ALL), 103)

    def test_help_with_help_secret_prints_the_ordinary_usage(self):
        rc, out, _ = run(["--help-secret", "--help"], self.env)
        self.assertEqual(rc, 0)
        self.assertEqual(out, options_table.expected_usage(False, {"config-file": "", "help": "true"}))

    def test_help_json(self):
        rc, out, err = run(["--help-json"], self.env)
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1)
        doc = json.loads(out)
        self.assertEqual(list(doc), ["name", "version", "synopsis", "buildVersion", "options"])
        self.assertEqual(doc["name"], "qx-docpulse")
        self.assertEqual(doc["version"], "1.8.438")
        self.assertEqual(doc["synopsis"], "a monitoring agent for one MongoDB server process")
        self.assertEqual(doc["buildVersion"], "")
        want = [{"name": n, "description": h, "default": d}
                for n, d, h, hidden in sorted(options_table.ALL) if not hidden]
        self.assertEqual(doc["options"], want)

    def test_sensitive_values_never_shown(self):
        conf = self.write("c.json", json.dumps({"api-token": "tok-in-file", "proxy-uri": "socks5://me:pw@127.0.0.1:1080"}))
        rc, out, _ = run(["--help-secret"], {"QX_CONFIG_FILE": conf})
        self.assertEqual(rc, 0)
        cur = options_table.parse_current(out)
        self.assertEqual(cur["api-token"], "<sensitive>")
        self.assertEqual(cur["proxy-uri"], "socks5://me:xxxxx@127.0.0.1:1080")
        self.assertNotIn("tok-in-file", out)
        self.assertNotIn(":pw@", out)

    def test_license(self):
        want = ("qx-docpulse is licensed under the Apache License, Version 2.0.\n"
                "The licence text is at https://www.apache.org/licenses/LICENSE-2.0\n")
        rc, out, err = run(["--license"], self.env)
        self.assertEqual((rc, out, err), (0, want, ""))

    def test_leaves_no_driver_counters_behind(self):
        # The agent ends by _exit; a file left in /dev/shm would make a later
        # process with the same pid warn on stderr.
        p = subprocess.Popen([BINARY, "--license"], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(p.wait(timeout=30), 0)
        self.assertFalse(os.path.exists("/dev/shm/mongoc-%d" % p.pid))

    def test_a_name_left_behind_with_its_pid_is_no_warning(self):
        # A process killed with this pid left the driver's counters file: the agent's standard
        # error still holds its own lines only.
        script = 'touch /dev/shm/mongoc-$$ && exec "$0" --license'
        p = subprocess.Popen(["bash", "-c", script, BINARY], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: os.path.exists(stale) and os.unlink(stale))
        stale = "/dev/shm/mongoc-%d" % p.pid
        _, err = p.communicate(timeout=30)
        self.assertEqual((p.returncode, err), (0, b""))

    def test_missing_host_id(self):
        for args, env, want_line in [
                ([], {}, True),
                (["--log-level=9"], {}, True),   # logs like SOURCE
                (["--log-level=-3"], {}, False),  # logs like DISABLED
                (["--host-id=0"], {}, True),
                (["word", "--host-id=5"], {}, True),  # the parse stops at the word
        ]:
            rc, out, err = run(args, dict(self.env, **env))
            self.assertEqual(rc, 1, args)
            self.assertEqual(out, "", args)
            if want_line:
                self.assertTrue(err.endswith("host-id flag required.\n"), (args, err))
                self.assertEqual(err.count("\n"), 1, (args, err))
                if args != ["--log-level=9"]:
                    self.assertRegex(err.rstrip("\n"), FATAL_LINE, args)
            else:
                self.assertEqual(err, "", args)

    def test_host_id_given(self):
        conf = self.write("h.json", '{"host-id": 1234567}')
        for args, env in [(["--host-id=42"], {}), ([], {"QX_HOST_ID": "42"}), ([], {"QX_CONFIG_FILE": conf})]:
            rc, out, err = run(args, dict(self.env, **env))
            # The host id is accepted; the start-up then stops at the missing token.
            self.assertEqual(rc, 3, (args, env, err))
            self.assertNotIn("host-id flag required.", err)
            self.assertTrue(err.endswith("api-token flag required.\n"), err)

    def test_parse_errors(self):
        bad = self.write("bad.json", "{not json")
        big = self.write("big.json", '{"log-max-size": 1.5}')
        missing = os.path.join(self.tmp.name, "missing.json")
        # Nothing ever writes to it: the start-up must refuse it rather than wait (run() bounds
        # the wait).
        fifo = os.path.join(self.tmp.name, "fifo.json")
        os.mkfifo(fifo)
        nul_uri = self.write("nul-uri.json", json.dumps({"api-uri": "http://127.0.0.1:1\u0000.evil.example"}))
        nul_lock = self.write("nul-lock.json", json.dumps({"lock-dir": "/tmp/x\u0000y"}))
        nul_token = self.write("nul-token.json", json.dumps({"api-token": "tok-canary\u0000"}))
        nul_secret_uri = self.write("nul-secret-uri.json",
                                    json.dumps({"api-uri": "http://u:pw-canary@127.0.0.1:1\u0000"}))
        long_pattern = self.write("long-pattern.json",
                                  json.dumps({"query-whitelist-pattern": "a" * (2 << 20)}))
        for args, env, want in [
                (["--nope"], {}, "flag provided but not defined: -nope"),
                (["--log-level=debug"], {}, 'invalid value "debug" for flag -log-level: parse error'),
                (["--host-id"], {}, "flag needs an argument: -host-id"),
                (["--tag-delimiters=abc"], {},
                 'invalid value "abc" for flag -tag-delimiters: too many delimiters provided'),
                (["--enable-offhost=sideways"], {},
                 'invalid value "sideways" for flag -enable-offhost: value not allowed'),
                (["--config-file=" + missing], {}, "open %s: no such file or directory" % missing),
                (["--config-file=" + fifo], {}, "read %s: not a regular file" % fifo),
                ([], {"QX_CONFIG_FILE": fifo}, "read %s: not a regular file" % fifo),
                (["--version"], {"QX_CONFIG_FILE": bad}, bad + ": parse error"),
                (["--help-secret"], {"QX_CONFIG_FILE": bad}, bad + ": parse error"),
                (["--license"], {"QX_CONFIG_FILE": bad}, bad + ": parse error"),
                ([], {"QX_CONFIG_FILE": big}, big + ': invalid value "1.5" for option log-max-size: parse error'),
                (["--parameter-store-prefix=/qx"], {}, "an AWS region is required, but was not found"),
                (["--host-id=1"], {"QX_CONFIG_FILE": nul_uri},
                 nul_uri + ': invalid value "http://127.0.0.1:1\\x00.evil.example" for option api-uri: '
                 "NUL byte in value"),
                (["--host-id=1"], {"QX_CONFIG_FILE": nul_lock},
                 nul_lock + ': invalid value "/tmp/x\\x00y" for option lock-dir: NUL byte in value'),
                (["--host-id=1"], {"QX_CONFIG_FILE": nul_token},
                 nul_token + ": invalid value <sensitive> for option api-token: NUL byte in value"),
                (["--host-id=1"], {"QX_CONFIG_FILE": nul_secret_uri},
                 nul_secret_uri + ': invalid value "http://u:xxxxx@127.0.0.1:1\\x00" for option api-uri: '
                 "NUL byte in value"),
                (["--host-id=1"], {"QX_CONFIG_FILE": long_pattern},
                 long_pattern + ": invalid value for option query-whitelist-pattern: "
                 "longer than 1048576 bytes"),
                (["--log-max-size=9223372036854775807"], {},
                 'invalid value "9223372036854775807" for flag -log-max-size: value out of range'),
                (["--log-max-backups=4294967297"], {},
                 'invalid value "4294967297" for flag -log-max-backups: value out of range'),
        ]:
            rc, out, err = run(args, dict(self.env, **env))
            self.assertEqual((rc, out), (1, ""), (args, env))
            m = FATAL_LINE.match(err.rstrip("\n"))
            self.assertTrue(m, err)
            self.assertTrue(m["msg"].startswith(want), (m["msg"], want))

    def test_environment_values(self):
        # An unusable value is passed over; names match in any case but the prefix must be exact.
        rc, out, _ = run(["--help"], {"QX_CONFIG_FILE": "", "QX_LOG_LEVEL": "debug", "QX_Max_Sample_Slots": "12", "qx_log_type": "stderr",
                                      "QX_TAG_DELIMITERS": "abc", "QX_FAULT_INTERLUDE": "90s",
                                      "QXLOG_DIR": "/x"})
        self.assertEqual(rc, 0)
        cur = options_table.parse_current(out)
        self.assertEqual(cur["log-level"], "4")
        self.assertEqual(cur["max-sample-slots"], "12")
        self.assertEqual(cur["log-type"], "file")
        self.assertEqual(cur["tag-delimiters"], "= ")
        self.assertEqual(cur["fault-interlude"], "1m30s")
        self.assertEqual(cur["log-dir"], "/var/log/pellucor/")


def main():
    global BINARY
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
