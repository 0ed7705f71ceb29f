#!/usr/bin/python3
"""qx-docpulse in hostile surroundings: links and FIFOs planted in the shared log, lock and run
directories, a server whose error message holds a line of its own, standard error whose reader
is gone, and a file-size limit below the driver's own start-up files.

Usage: test_surroundings.py <path of qx-docpulse>
Peers as in test_database.py (the MongoDB test server, the recording cloud, the UDP listener).
"""

import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_database import ConnectedAgent  # noqa: E402

BINARY = None
ENV = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "QX_CONFIG_FILE": ""}
CLEAN_END = "exiting on terminated [event:sent] [extra:clean]"


class Surroundings(ConnectedAgent):
    def setUp(self):
        super().setUp()
        self.locks = os.path.join(self.tmp.name, "locks")
        os.makedirs(self.locks)
        self.elsewhere = os.path.join(self.tmp.name, "elsewhere")

    def run_to_end(self, *extra, timeout=60):
        """The agent's exit status and standard error; an agent that runs on (or hangs) fails
        the test."""
        p = subprocess.Popen([self.binary()] + self.agent_args(*extra), env=ENV,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            _, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            self.fail("the agent did not end at start-up (%s):\n%s" % (extra, self.log_text()))
        return p.returncode, err.decode(errors="replace")

    def plant(self, what, at):
        """A link to a file elsewhere (which must stay as it is), a link to nothing (which
        must not be made), a FIFO, or a link to a directory elsewhere (whose mode must stay)."""
        if what == "link to a file":
            with open(self.elsewhere, "w") as f:
                f.write("keep")
            os.symlink(self.elsewhere, at)
        elif what == "link to nothing":
            os.symlink(self.elsewhere, at)
        elif what == "FIFO":
            os.mkfifo(at, 0o666)
        elif what == "link to a directory":
            os.mkdir(self.elsewhere, 0o755)
            os.chmod(self.elsewhere, 0o755)
            os.symlink(self.elsewhere, at)

    def check_elsewhere_untouched(self, what):
        if what == "link to nothing":
            self.assertFalse(os.path.lexists(self.elsewhere), "the link's target was made")
        elif what == "link to a file":
            with open(self.elsewhere) as f:
                self.assertEqual(f.read(), "keep")
        elif what == "link to a directory":
            self.assertEqual(stat.S_IMODE(os.stat(self.elsewhere).st_mode), 0o755)
            self.assertEqual(os.listdir(self.elsewhere), [])

    def test_log_and_lock_files_planted_in_shared_directories_are_refused(self):
        log = os.path.join(self.logs, "qx-docpulse_42.log")
        lock = os.path.join(self.locks, "qx-docpulse_42")
        cases = [
            # (where, what, exit status, message on standard error)
            (log, "link to a file", 1, "open %s: too many levels of symbolic links" % log),
            (log, "link to nothing", 1, "open %s: too many levels of symbolic links" % log),
            (log, "FIFO", 1, "open %s: not a regular file" % log),
            (lock, "link to nothing", 5, "another instance appears to be running\n"
             "open %s: too many levels of symbolic links\n" % lock),
            (lock, "FIFO", 5, "another instance appears to be running\n"
             "open %s: not a regular file\n" % lock),
        ]
        for at, what, code, message in cases:
            with self.subTest(at=at, what=what):
                if os.path.lexists(at):
                    os.unlink(at)  # the lock file an earlier run made
                self.plant(what, at)
                try:
                    rc, err = self.run_to_end()
                    self.assertEqual(rc, code, err)
                    self.assertIn(message, err)
                    self.check_elsewhere_untouched(what)
                finally:
                    os.unlink(at)
                    if os.path.lexists(self.elsewhere):
                        os.unlink(self.elsewhere)

    def test_socket_directory_planted_in_the_run_directory_is_refused(self):
        at = os.path.join(self.tmp.name, "qx-docpulse_42")  # --run-dir is the temporary dir
        for what, reason in [("link to a directory", "open %s: not a directory" % at),
                             ("FIFO", "mkdir %s: not a directory" % at)]:
            with self.subTest(what=what):
                self.plant(what, at)
                try:
                    rc, _ = self.run_to_end()
                    self.assertEqual(rc, 1, self.log_text())
                    self.assertIn("[FATAL] pid[", self.log_text())
                    self.assertIn("error creating run dir: " + reason, self.log_text())
                    self.check_elsewhere_untouched(what)
                finally:
                    os.unlink(at)
                    shutil.rmtree(self.elsewhere, ignore_errors=True)

    def test_a_server_error_message_cannot_forge_log_lines(self):
        forged = "2030/01/01 00:00:00 [FATAL] pid[1] forged"
        self.mongo.call("POST", "/fault", {"kind": "error", "command": "connectionStatus",
                                           "error": {"code": 2, "codeName": "BadValue",
                                                     "errmsg": "no\n" + forged + "\x1b[2J"}})
        self.start()
        self.wait_for("the failed connectionStatus", lambda: "connectionStatus failed:" in
                      self.log_text())
        self.stop()
        lines = self.log_text().splitlines()
        self.assertFalse([l for l in lines if l.startswith(forged[:19])], self.log_text())
        self.assertFalse([l for l in lines if "\x1b" in l], self.log_text())
        failed = [l for l in lines if "connectionStatus failed:" in l]
        self.assertTrue(failed)
        for line in failed:
            self.assertIn("(BadValue) no\\n" + forged + "\\x1b[2J", line)

    def test_standard_error_whose_reader_is_gone(self):
        self.proc = subprocess.Popen([self.binary()] + self.agent_args("--log-type=stderr"),
                                     env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seen = threading.Event()

        def read():
            for line in self.proc.stderr:
                if b"checkin OK" in line:
                    seen.set()
                    return
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.assertTrue(seen.wait(45), "no check-in line on standard error")
        reader.join(10)
        self.proc.stderr.close()  # the reader goes; every later line meets a closed pipe
        # The shutdown logs its lines into the closed pipe and still ends as usual.
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=30), 0)
        self.wait_for_shutdown_event()

    def test_file_size_limit_below_the_drivers_start_up_files(self):
        limit = 4096

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        self.proc = subprocess.Popen([self.binary()] + self.agent_args(), env=ENV,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=limit_file_size)
        pid = self.proc.pid
        self.wait_for("a check-in", lambda: any(
            r["path"] == "/v2/hosts/42/agents/qx-docpulse/checkin" for r in self.cloud.requests()))
        self.assertFalse(os.path.exists("/dev/shm/mongoc-%d" % pid), "the driver's counters stay")
        self.assertLessEqual(os.path.getsize(os.path.join(self.logs, "qx-docpulse_42.log")), limit)
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=30), 0)
        self.wait_for_shutdown_event()

    def wait_for_shutdown_event(self):
        events = [r for r in self.cloud.requests() if r["path"] == "/v2/events"]
        self.assertTrue([r for r in events if "Agent Shutdown" in r["body"]], events)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
