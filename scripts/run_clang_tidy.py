#!/usr/bin/env python3
"""Runs clang-tidy (the checks of .clang-tidy, as errors) over the .cpp files of src/ that are
not tests, benchmarks or fuzz targets, in parallel, on the compile commands of a build.

Usage: run_clang_tidy.py [build-dir] [-j N] [file...]   (files: only those, of src/'s code)

A file whose last run was clean is skipped while nothing it is built from has changed: the
key is the clang-tidy version, .clang-tidy, the file's compile command, and the contents of
the file and of every header it includes (as Ninja recorded them for its object, or as the
compiler lists them when the object is not built yet), with the clone's folder left out of
the paths. The clean keys are kept in
$QX_TIDY_CACHE (default ~/.cache/qx-clang-tidy).
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys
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


def header_deps(build, entry):
    """The headers `entry`'s file includes: those Ninja recorded for its object, or, before
    the object is built, those the compiler lists (-M). None when neither works."""
    res = subprocess.run(["ninja", "-C", build, "-t", "deps", object_of(entry)],
                         capture_output=True, text=True)
    if res.returncode == 0 and "deps not found" not in res.stdout:
        return [line.strip() for line in res.stdout.splitlines()[1:] if line.startswith("    ")]
    words = shlex.split(entry["command"])
    args, skip = [], False
    for w in words:
        if skip:
            skip = False
        elif w in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif w not in ("-c", "-MD", "-MMD"):
            args.append(w)
    res = subprocess.run(args + ["-M", "-MF", "-"], cwd=entry.get("directory", build),
                         capture_output=True, text=True)
    if res.returncode != 0:
        return None
    rule = res.stdout.replace("\\\n", " ")
    return rule.partition(":")[2].split()[1:]  # the first is the file itself


def object_of(entry):
    if "output" in entry:
        return entry["output"]
    words = shlex.split(entry["command"])
    return words[words.index("-o") + 1] if "-o" in words[:-1] else ""


def relative(text):
    """`text` with the clone's own folder left out, so that a clone elsewhere gives the same key."""
    return text.replace(ROOT + "/", "<root>/")


def key_of(build, entry, salt):
    deps = header_deps(build, entry)
    if deps is None:
        return None
    h = hashlib.sha256(salt)
    h.update(relative(entry["command"]).encode())
    source = os.path.realpath(entry["file"])
    # Both lists of headers give the same key: absolute, without the file itself, in the order
    # of their names without the clone's folder (which sorts apart from /usr in each clone).
    headers = {os.path.realpath(p if os.path.isabs(p) else os.path.join(build, p))
               for p in deps} - {source}
    for path in [source] + sorted(headers, key=relative):
        try:
            with open(path, "rb") as f:
                h.update(relative(path).encode() + b"\0" + hashlib.sha256(f.read()).digest())
        except OSError:
            return None
    return h.hexdigest()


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
        key = key_of(build, entry, salt)
        stamp = os.path.join(cache, key) if key else None
        if stamp and os.path.exists(stamp):
            return path, None, True
        res = subprocess.run([TIDY, "-p", build, "--quiet", f"--header-filter={header_filter}",
                              *EXTRA_ARGS, path], capture_output=True, text=True)
        if res.returncode == 0 and "warning:" not in res.stdout and "error:" not in res.stdout:
            if stamp:
                open(stamp, "w").close()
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
