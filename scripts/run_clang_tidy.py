#!/usr/bin/env python3
"""Runs clang-tidy (the checks of .clang-tidy, as errors) over the .cpp files of src/ that are
not tests, benchmarks or fuzz targets, in parallel, on the compile commands of a build.

Usage: run_clang_tidy.py [build-dir] [-j N] [file...]   (files: only those, of src/'s code)

With a batched build (-DQX_UNITY=ON), the files of each of its batches are checked as one
translation unit: their texts one after the other, in a file of the build's `tidy` folder, on
the batch's compile command. The headers are then parsed, and walked by the checks, once a
batch instead of once a file, in about three fifths of the processor time; each finding is
reported at its own file and line. A file of no batch, or a file named on the command line, is
checked on its own, on its own compile command (a per-target build has one for every file).

A unit (a batch or a file) whose last run was clean is skipped while nothing it is built from
has changed: the key is the clang-tidy version, .clang-tidy, the unit's compile command, and
the contents of its files and of every header they included in that run (clang-tidy writes
the list as it parses), with the clone's folder left out of the paths. The clean runs' keys
and header lists are kept in $QX_TIDY_CACHE (default ~/.cache/qx-clang-tidy).
"""
import bisect
import concurrent.futures
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIDY = os.environ.get("CLANG_TIDY", "clang-tidy")
# The compile commands come from the g++ build; clang's thread-safety analysis is added so that
# every file of src/ gets it, not only those the ThreadSanitizer build compiles.
EXTRA_ARGS = ["--extra-arg=-Wthread-safety"]


def sources():
    res = subprocess.run(["git", "ls-files", "src/*.cpp"], cwd=ROOT, check=True,
                         capture_output=True, text=True)
    skip = ("_test.cpp", "_benchmark.cpp", "_fuzz.cpp", "fuzz.cpp")
    return [os.path.join(ROOT, p) for p in res.stdout.split() if not p.endswith(skip)]


def relative(text):
    """`text` with the clone's own folder left out, so that a clone elsewhere gives the same key."""
    return text.replace(ROOT + "/", "<root>/")


def absolute(text):
    return text.replace("<root>/", ROOT + "/")


def records_of(cache, entry, salt):
    """The prefix of the names of the clean runs' records of `entry`'s file: one per key, each
    with the headers the file included in that run."""
    h = hashlib.sha256(salt)
    h.update(relative(entry["command"]).encode() + b"\0" + relative(entry["file"]).encode())
    return os.path.join(cache, h.hexdigest())


def key_of(prefix, source, headers):
    """The hash of the file's and its headers' contents, or None when one cannot be read."""
    h = hashlib.sha256(os.path.basename(prefix).encode())
    # Absolute, without the file itself, in the order of their names without the clone's
    # folder (which sorts apart from /usr in each clone).
    for path in [source] + sorted(set(headers) - {source}, key=relative):
        try:
            with open(path, "rb") as f:
                h.update(relative(path).encode() + b"\0" + hashlib.sha256(f.read()).digest())
        except OSError:
            return None
    return h.hexdigest()


def unchanged(prefix, source):
    for record in glob.glob(glob.escape(prefix) + "-*.deps"):
        try:
            with open(record) as f:
                headers = [absolute(p) for p in f.read().split("\n") if p]
        except OSError:
            continue
        if record == f"{prefix}-{key_of(prefix, source, headers)}.deps":
            return True
    return False


def save(prefix, source, depfile):
    """Records a clean run, with the headers clang-tidy listed in `depfile`."""
    try:
        with open(depfile) as f:
            rule = f.read().replace("\\\n", " ")
    except OSError:
        return
    headers = {os.path.realpath(p) for p in rule.partition(":")[2].split()} - {source}
    key = key_of(prefix, source, headers)
    if key is None:
        return
    temp = f"{prefix}.{os.getpid()}.{threading.get_ident()}"
    with open(temp, "w") as f:
        f.write("".join(relative(p) + "\n" for p in sorted(headers)))
    os.replace(temp, f"{prefix}-{key}.deps")


UNITY_FILE = re.compile(r"/Unity/unity_[^/]*\.cxx$")
UNITY_MEMBER = re.compile(r'^#include "(/[^"]+\.cpp)"$', re.M)


class Unit:
    """What one clang-tidy run checks: a file, or a batch's files as one text."""

    def __init__(self, entry, members, spans=None):
        self.entry = entry        # the compile command of the file clang-tidy reads
        self.members = members    # the files of src/ it checks
        self.spans = spans or []  # (first line in the batch's text, file), for the findings

    def name(self):
        if not self.spans:
            return os.path.relpath(self.members[0], ROOT)
        return f"{os.path.basename(self.entry['file'])} ({len(self.members)} files)"

    def place(self, output):
        """`output` with each place in the batch's text told as its own file's line."""
        if not self.spans:
            return output
        firsts = [first for first, _ in self.spans]
        text = re.escape(self.entry["file"])

        def own(m):
            line = int(m.group(1))
            k = max(0, bisect.bisect_right(firsts, line) - 1)
            return f"{self.spans[k][1]}:{line - firsts[k] + 1}:"
        return re.sub(text + r":(\d+):", own, output)

    def found_in(self, output):
        """The files of the unit that `output` names."""
        named = [p for p in self.members if p + ":" in output]
        return named or self.members


def batches(build, commands, wanted, tidy_dir):
    """The units of the batched build's batches, each of the files in `wanted` it holds; the
    files they hold."""
    units, held = [], set()
    for path, entry in sorted(commands.items()):
        if not UNITY_FILE.search(path):
            continue
        with open(path) as f:
            members = [os.path.realpath(m) for m in UNITY_MEMBER.findall(f.read())]
        members = [m for m in members if m in wanted]
        if not members:
            continue
        parts, spans, line = [], [], 1
        for m in members:
            with open(m) as f:
                text = f.read()
            if not text.endswith("\n"):
                text += "\n"
            spans.append((line, m))
            parts.append(text)
            line += text.count("\n")
        out = os.path.join(tidy_dir, os.path.basename(path).replace("_cxx.cxx", ".cpp"))
        text = "".join(parts)
        if not os.path.exists(out) or open(out).read() != text:
            with open(out, "w") as f:
                f.write(text)
        own = dict(entry, file=out, command=entry["command"].replace(entry["file"], out))
        units.append(Unit(own, members, spans))
        held.update(members)
    return units, held


def main():
    args = sys.argv[1:]
    jobs = os.cpu_count() or 2
    if "-j" in args:
        i = args.index("-j")
        jobs = int(args[i + 1])
        del args[i:i + 2]
    build = os.path.abspath(args[0] if args else "build")
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = {os.path.realpath(e["file"]): e for e in json.load(f)}
    cache = os.environ.get("QX_TIDY_CACHE",
                           os.path.join(os.path.expanduser("~"), ".cache", "qx-clang-tidy"))
    os.makedirs(cache, exist_ok=True)
    version = subprocess.run([TIDY, "--version"], check=True, capture_output=True).stdout
    config = os.path.join(ROOT, ".clang-tidy")  # also for a build folder outside the clone
    with open(config, "rb") as f:
        salt = version + f.read() + " ".join(EXTRA_ARGS).encode()
    header_filter = "^" + os.path.join(ROOT, "src") + "/"

    files = [os.path.realpath(p) for p in sources()]
    units, held = [], set()
    if args[1:]:  # only the files named, of those it would check, each on its own
        wanted = {os.path.realpath(p) for p in args[1:]}
        files = [p for p in files if p in wanted]
    else:
        # The batches' texts and their compile commands, in the build's own folder.
        tidy_dir = os.path.join(build, "tidy")
        os.makedirs(tidy_dir, exist_ok=True)
        units, held = batches(build, commands, set(files), tidy_dir)
        with open(os.path.join(tidy_dir, "compile_commands.json"), "w") as f:
            json.dump([u.entry for u in units], f, indent=1)
    alone = [p for p in files if p not in held]
    missing = [p for p in alone if p not in commands]
    if missing:
        sys.exit("no compile command for: " + " ".join(os.path.relpath(p, ROOT) for p in missing) +
                 " (a per-target build, such as build-packages, has one for every file)")
    units += [Unit(commands[p], [p]) for p in alone]
    # The largest first, so that the last to finish are short.
    units.sort(key=lambda u: -len(u.members))

    def run(unit):
        entry = unit.entry
        source = os.path.realpath(entry["file"])
        prefix = records_of(cache, entry, salt)
        if unchanged(prefix, source):
            return unit, None, True
        db = os.path.dirname(source) if unit.spans else build
        with tempfile.TemporaryDirectory() as tmp:
            depfile = os.path.join(tmp, "deps")
            # clang-tidy drops -MD and -MF from the command, not the driver's -Wp form.
            deps = [f"--extra-arg=-Wp,-MD,{depfile}"]
            res = subprocess.run([TIDY, "-p", db, "--quiet", f"--config-file={config}",
                                  f"--header-filter={header_filter}", *EXTRA_ARGS, *deps, source],
                                 capture_output=True, text=True)
            if res.returncode == 0 and "warning:" not in res.stdout and "error:" not in res.stdout:
                save(prefix, source, depfile)
                return unit, None, False
        return unit, unit.place((res.stdout + res.stderr).strip()), False

    start = time.monotonic()
    failed, cached = [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for unit, output, hit in pool.map(run, units):
            cached += len(unit.members) if hit else 0
            if output is not None:
                failed += unit.found_in(output)
                print(output, flush=True)
    took = time.monotonic() - start
    batched = sum(1 for u in units if u.spans)
    summary = (f"clang-tidy: {len(files)} files in {len(units)} runs ({batched} of batches; "
               f"{cached} files unchanged since a clean run), {took:.0f}s")
    if failed:
        sys.exit(f"{summary}; findings in {len(failed)}: " +
                 " ".join(os.path.relpath(p, ROOT) for p in failed) +
                 "\nFix each finding above (its check is named in brackets). Where a finding is "
                 "wrong, end its line with  // NOLINT(<check>): <why>;  a check that misfires "
                 "across the code leaves .clang-tidy with its reason. Rerun one file with  "
                 "python3 scripts/run_clang_tidy.py build-packages <file>")
    print(summary + ", clean")


if __name__ == "__main__":
    main()
