#!/usr/bin/env python3
"""Runs clang-tidy (the checks of .clang-tidy, as errors) over the .cpp files of src/ that are
not tests, benchmarks or fuzz targets, in parallel, on the compile commands of a build.

Usage: run_clang_tidy.py [build-dir] [-j N] [file...]   (files: only those, of src/'s code)

A file whose last run was clean is skipped while nothing it is built from has changed: the
key is the clang-tidy version, .clang-tidy, the file's compile command, and the contents of
the file and of every header it included in that run (clang-tidy writes the list as it parses),
with the clone's folder left out of the paths. The clean runs' keys and header lists are kept
in $QX_TIDY_CACHE (default ~/.cache/qx-clang-tidy).
"""
import concurrent.futures
import glob
import hashlib
import json
import os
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
    with open(os.path.join(ROOT, ".clang-tidy"), "rb") as f:
        salt = version + f.read() + " ".join(EXTRA_ARGS).encode()
    header_filter = "^" + os.path.join(ROOT, "src") + "/"

    files = sources()
    if args[1:]:  # only the files named, of those it would check
        wanted = {os.path.realpath(p) for p in args[1:]}
        files = [p for p in files if os.path.realpath(p) in wanted]
    missing = [p for p in files if os.path.realpath(p) not in commands]
    if missing:
        sys.exit("no compile command for: " + " ".join(os.path.relpath(p, ROOT) for p in missing))

    def run(path):
        entry = commands[os.path.realpath(path)]
        source = os.path.realpath(entry["file"])
        prefix = records_of(cache, entry, salt)
        if unchanged(prefix, source):
            return path, None, True
        with tempfile.TemporaryDirectory() as tmp:
            depfile = os.path.join(tmp, "deps")
            # clang-tidy drops -MD and -MF from the command, not the driver's -Wp form.
            deps = [f"--extra-arg=-Wp,-MD,{depfile}"]
            res = subprocess.run([TIDY, "-p", build, "--quiet", f"--header-filter={header_filter}",
                                  *EXTRA_ARGS, *deps, path], capture_output=True, text=True)
            if res.returncode == 0 and "warning:" not in res.stdout and "error:" not in res.stdout:
                save(prefix, source, depfile)
                return path, None, False
        return path, (res.stdout + res.stderr).strip(), False

    start = time.monotonic()
    failed, cached = [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, output, hit in pool.map(run, files):
            cached += hit
            if output is not None:
                failed.append(path)
                print(output, flush=True)
    took = time.monotonic() - start
    summary = (f"clang-tidy: {len(files)} files ({cached} unchanged since a clean run), "
               f"{took:.0f}s")
    if failed:
        sys.exit(f"{summary}; findings in {len(failed)}: " +
                 " ".join(os.path.relpath(p, ROOT) for p in failed) +
                 "\nFix each finding above (its check is named in brackets). Where a finding is "
                 "wrong, end its line with  // NOLINT(<check>): <why>;  a check that misfires "
                 "across the code leaves .clang-tidy with its reason. Rerun one file with  "
                 "clang-tidy -p build <file>")
    print(summary + ", clean")


if __name__ == "__main__":
    main()
