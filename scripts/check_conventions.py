#!/usr/bin/env python3
"""Fails when C++ code outside the runtime package reads the wall clock, sleeps, starts raw
threads or uses raw standard mutexes, when a component takes its clock any other way than
from its caller, when it spells an error number's text with strerror, raises a bug with a
standard exception rather than runtime::Panic ("std-exception") or releases a C resource
outside its owner ("raw-release", production code only), when a function returns a std::optional
of an error as its status ("optional-status"), and when the build, the tests or the tools name a
path outside the repository (rule "outside-repo"), and when a name breaks the naming table of
docs/ARCHITECTURE.md where a pattern can tell (rule "lower-camel": a lower-camel name before "("
that scripts/kept_names.txt does not list as given by the program's documents, or a lower-camel
data member with its trailing "_"); each finding names what to use instead.

A component is given its clock: a required runtime::Clock& parameter, or a runtime::Clock*
member of its settings record that the caller sets (runtime::RequireClock refuses a null one).
So the production code of src/ never picks the real clock itself (rule "real-clock": only the
program's start-up, allowlisted, calls RealClock() or metricagent::ProgramClock()); tests may
pass RealClock() explicitly. Nowhere does a clock parameter have a default ("clock-default"),
nor does a null clock stand for another one ("clock-fallback", as `clock ? *clock : ...`).
What else a component shares with the rest of the process (a cache, a store, a latch) comes the
same way: no member or parameter of a production header defaults to a process-wide object
("service-default", as `Cache* cache = &HostVars()`).
The runtime's own headers are held to these clock rules too (clock.h, which declares the real
clock, aside): a wait there takes its clock, it never falls back to the real one. The
monotonic time is read from a clock, or with runtime::SteadyNow() for the deadline of a
socket call, never raw (rule "monotonic-read").

Usage: check_conventions.py [--list]

Scans the tracked C++ files under src/, tests/, bench/ and fuzz/, except src/core/runtime/
(which wraps these facilities; its headers but clock.h are scanned for the clock rules alone)
and tests/peers/ (helpers that start and wait for child processes). Comments and string literals are ignored. Known offenders are listed, with a
reason, in scripts/conventions_allowlist.txt as "<path> <rule>"; an entry that no longer
matches anything fails the check too, so that the list only shrinks. --list prints every
finding, allowed or not.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALLOWLIST = os.path.join(ROOT, "scripts", "conventions_allowlist.txt")
SCANNED = ("src/", "tests/", "bench/", "fuzz/")
EXEMPT = ("src/core/runtime/", "tests/peers/")
# The runtime's headers, but the clock's own: scanned for the clock rules only.
RUNTIME_HEADER = re.compile(r"^src/core/runtime/(?!clock\.h$)[^/]+\.h$")
RUNTIME_HEADER_RULES = ("real-clock", "clock-fallback", "clock-default")
EXTENSIONS = (".cpp", ".cc", ".h", ".hpp")

# rule name -> (pattern, what to use instead)
RULES = {
    "wall-clock": (
        re.compile(r"\bsystem_clock\s*::\s*now\b|(?<![\w.>])(?:std\s*::\s*)?time\s*\(\s*"
                   r"(?:nullptr|NULL|0|&)|\bgettimeofday\s*\(|\bCLOCK_REALTIME\b"),
        "read the time from a runtime::Clock (an injected Clock&, or runtime::RealClock().Now())",
    ),
    "sleep": (
        re.compile(r"\bsleep_(?:for|until)\s*\(|(?<![\w.>])(?:usleep|sleep|nanosleep|"
                   r"clock_nanosleep)\s*\("),
        "wait with runtime::SleepFor(clock, d[, stop]) on an injected Clock& (tests advance a "
        "runtime::ManualClock), or on a channel or context",
    ),
    "thread": (
        re.compile(r"\bstd\s*::\s*j?thread\b|\bpthread_create\s*\("),
        "start tasks with runtime::Go (detached) or runtime::Thread (joined)",
    ),
    "mutex": (
        re.compile(r"\bstd\s*::\s*(?:recursive_|timed_|recursive_timed_|shared_|shared_timed_)?"
                   r"mutex\b"),
        "guard shared state with runtime::Mutex and runtime::MutexLock (thread-safety "
        "annotated)",
    ),
    "real-clock": (
        # A call: the declaration of ProgramClock itself (after "Clock&") is not one.
        re.compile(r"(?<!Clock& )\b(?:RealClock|ProgramClock)\s*\(\s*\)"),
        "take the clock from the caller (a runtime::Clock& parameter, or the settings' "
        "runtime::Clock* clock that the caller sets); only the program's start-up picks the real "
        "clock",
    ),
    "monotonic-read": (
        re.compile(r"\bsteady_clock\s*::\s*now\b|\bCLOCK_(?:MONOTONIC|BOOTTIME)\w*\b"),
        "measure waits and deadlines on the injected runtime::Clock (Monotonic()); the deadline "
        "of a socket call, which the kernel keeps on the system's monotonic time, and a test's "
        "bound on real time read runtime::SteadyNow()",
    ),
    "clock-fallback": (
        re.compile(r"\?\s*\*\s*[\w.>-]*[Cc]lock\w*\s*:(?!:)"),
        "require the clock (runtime::RequireClock(settings.clock, \"<record>\")) instead of "
        "standing in for a missing one",
    ),
    "strerror": (
        re.compile(r"(?<![\w.>])(?:std\s*::\s*)?strerror\s*\("),
        "give an error number's text with runtime::ErrnoString(err) (Go's form)",
    ),
    "std-exception": (
        # A standard exception, or a bare text or number, thrown as a bug.
        re.compile(r"\bthrow\s+(?:std\s*::|\"\"|'|\d)"),
        "raise a bug with runtime::Panic(text) (a PanicError with the stack); expected failures "
        "are values (runtime::Status, runtime::Result<T>)",
    ),
    "raw-release": (
        # A C resource's release function called outside its owner; a descriptor's close(2)
        # whose result is wanted goes through the owner's release(), as ::close(fd.release()).
        re.compile(r"(?<![\w.>])(?:::\s*)?(?:freeaddrinfo|deflateEnd|inflateEnd|BIO_free(?:_all)?|"
                   r"X509_free|X509_INFO_free|sk_X509_INFO_pop_free|EVP_PKEY_free|OPENSSL_free|"
                   r"curl_easy_cleanup|curl_slist_free_all|curl_url_cleanup|curl_free|"
                   r"mongoc_\w+_destroy|bson_destroy|ares_destroy|ares_free_data|ares_free_string|"
                   r"closedir|fclose)\s*\(|(?<![\w.>])(?:::\s*)?close\s*\("
                   r"(?!\s*[\w.>-]+\.release\s*\(\s*\)\s*\))"),
        "own the resource with its runtime::UniqueHandle alias (runtime::UniqueFd, "
        "runtime::UniqueAddrinfo, curl::, openssl::, mongoconnector:: handles), which releases it "
        "on every way out",
    ),
}

# An optional error type: std::optional<Error>, <runtime::Error>, <mongoconnector::DriverError>.
OPTIONAL_ERROR = r"(?:std\s*::\s*)?optional\s*<\s*(?:\w+\s*::\s*)*\w*Error\s*>"

# Rules that look at whole declarations, which may span lines: (pattern, hint).
SPANNING_RULES = {
    "optional-status": (
        # A function whose return type is an optional error: `std::optional<Error> F(`, or a
        # trailing `-> std::optional<Error>`. A member that remembers a failure is no status.
        re.compile(r"(?<![\w:])" + OPTIONAL_ERROR + r"\s*&?\s*(?:\w+\s*::\s*)*~?\w+\s*\(|"
                   r"->\s*(?:const\s+)?" + OPTIONAL_ERROR),
        "return a status as runtime::Status or runtime::Result<T> (the driver layer's "
        "DriverStatus, DriverResult<T>): ok, or the error; a failure remembered for later may stay "
        "a std::optional member",
    ),
    "clock-default": (
        # A parameter of a clock type with a default: `(..., runtime::Clock& clock = ...`.
        re.compile(r"[(,]\s*(?:const\s+)?(?:(?:qx\s*::\s*)?runtime\s*::\s*)?\w*Clock\s*[&*]"
                   r"\s*\w*\s*=(?!=)"),
        "make the clock a required parameter: the caller passes its clock",
    ),
    "service-default": (
        # A member or parameter of a header that stands in a process-wide object when none is
        # given: a pointer to a call's result (`Cache* cache = &HostVars()`), or a non-const
        # reference bound to one (`Refusal& refusal = ProcessRefusal()`). Either can only be a
        # long-lived object that the call hands out, never a temporary.
        re.compile(r"(?:\*\s*\w+\s*=\s*&|(?<!const )\b[A-Za-z_][\w:]*\s*&\s*\w+\s*=)\s*"
                   r"(?:[A-Za-z_]\w*\s*::\s*)*[A-Za-z_]\w*\s*\(\s*\)\s*[,);]"),
        "make the shared object a required field or parameter, refused when absent "
        "(runtime::Require(settings.cache, \"<record>\", \"cache\")): the start-up hands it over",
    ),
}

# Names: a function declared or called in lower camel case, unless the program's documents give
# that name (the list is scripts/kept_names.txt), and a lower-camel data member ("fooBar_")
# that is not one of those names with the member's "_".
KEPT_NAMES = os.path.join(ROOT, "scripts", "kept_names.txt")
LOWER_CAMEL_CALL = re.compile(r"(?<![\w$])(?!k[A-Z])([a-z][a-z0-9]*[A-Z]\w*)\s*\(")
LOWER_CAMEL_MEMBER = re.compile(r"(?<![\w$])[a-z][a-z0-9]*[A-Z][A-Za-z0-9]*_(?![\w$])")
LOWER_CAMEL_HINT = ("name functions in UpperCamelCase and data members in snake_case_ (docs/"
                    "ARCHITECTURE.md, \"Names\"); a name the program's documents give goes into "
                    "scripts/kept_names.txt, under its reason")


def read_kept_names():
    with open(KEPT_NAMES, encoding="utf-8") as f:
        return {name for raw in f for name in raw.split("#", 1)[0].split()}


def lower_camel_findings(line, kept, seen):
    """Whether the line holds a name that breaks the table; notes the kept names it uses."""
    found = False
    for m in LOWER_CAMEL_MEMBER.finditer(line):
        if m.group(0)[:-1] in kept:  # a member holding a state the documents name
            seen.add(m.group(0)[:-1])
        else:
            found = True
    for m in LOWER_CAMEL_CALL.finditer(line):
        if m.group(1) in kept:
            seen.add(m.group(1))
        else:
            found = True
    return found


# Files of tests, which may pass the real clock explicitly (rule "real-clock" is for the
# production code of src/ only).
TEST_FILE = re.compile(r"(?:_test\.cpp|_testing\.h|/test_\w+\.h)$")


# Rules for the production code of src/ only: tests may pass the real clock, throw from their
# helpers and free what the C libraries hand them.
PRODUCTION_RULES = ("real-clock", "std-exception", "raw-release")


def applies(rule, path):
    if rule == "service-default":  # the production headers of src/, where records are declared
        return (path.startswith("src/") and path.endswith((".h", ".hpp"))
                and not TEST_FILE.search(path) and not RUNTIME_HEADER.match(path))
    if RUNTIME_HEADER.match(path):
        return rule in RUNTIME_HEADER_RULES
    if rule in PRODUCTION_RULES:
        return path.startswith("src/") and not TEST_FILE.search(path)
    return True


def strip_comments_and_strings(text):
    """Blanks out comments, string and character literals, keeping line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def tracked_files():
    res = subprocess.run(["git", "ls-files", "--", *SCANNED], cwd=ROOT, check=True,
                         capture_output=True, text=True)
    for path in res.stdout.splitlines():
        if path.endswith(EXTENSIONS) and (not path.startswith(EXEMPT) or
                                          RUNTIME_HEADER.match(path)):
            yield path


def findings(kept, seen):
    for path in tracked_files():
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            code = strip_comments_and_strings(f.read())
        for lineno, line in enumerate(code.splitlines(), 1):
            for rule, (pattern, _) in RULES.items():
                if applies(rule, path) and pattern.search(line):
                    yield path, lineno, rule
            if applies("lower-camel", path) and lower_camel_findings(line, kept, seen):
                yield path, lineno, "lower-camel"
        for rule, (pattern, _) in SPANNING_RULES.items():
            if not applies(rule, path):
                continue
            for m in pattern.finditer(code):
                yield path, code.count("\n", 0, m.end()) + 1, rule


def read_allowlist():
    allowed = {}
    with open(ALLOWLIST, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2 or parts[1] not in HINTS:
                sys.exit(f"{ALLOWLIST}:{lineno}: want \"<path> <rule>\" with a rule of "
                         f"{', '.join(HINTS)}")
            allowed[(parts[0], parts[1])] = lineno
    return allowed


# Files of the build, the tests and the tools (not data) that could name a path outside the
# repository: a plain clone must build and pass its tests with nothing beside it.
OUTSIDE_FILES = re.compile(r"(?:^|/)CMakeLists\.txt$|\.(?:cmake|py|sh|cpp|cc|h|hpp)$|^\.ci/")
OUTSIDE_PATTERNS = (
    re.compile(r"(?<![\w.])/work/"),                  # this machine's tree
    re.compile(r"_SOURCE_DIR\}/\.\.(?:/|\b)"),      # the folder beside the checkout
)
OUTSIDE_HINT = ("read nothing outside the repository: copy the file into tests/fixtures/real/ "
                "(listed in its PROVENANCE.md, with its licence) and reach it through "
                "QX_FIXTURES_DIR or QX_SOURCE_DIR (tests) or a path relative to the repository")
HINTS = {rule: hint for rule, (_, hint) in {**RULES, **SPANNING_RULES}.items()}
HINTS["outside-repo"] = OUTSIDE_HINT
HINTS["lower-camel"] = LOWER_CAMEL_HINT


def outside_findings():
    """Paths that leave the repository: an absolute path into this machine's tree, a CMake
    path above the source folder, or more "../" than the file's folder is deep."""
    res = subprocess.run(["git", "ls-files"], cwd=ROOT, check=True, capture_output=True,
                         text=True)
    for path in res.stdout.splitlines():
        if path.startswith("tests/fixtures/") or not OUTSIDE_FILES.search(path):
            continue
        if path == "scripts/check_conventions.py":
            continue  # its own patterns
        depth = path.count("/")
        try:
            with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for lineno, line in enumerate(lines, 1):
            ups = max((len(m.group(0)) // 3 for m in re.finditer(r"(?:\.\./)+", line)),
                      default=0)
            if ups > depth or any(p.search(line) for p in OUTSIDE_PATTERNS):
                yield path, lineno, "outside-repo"


def main():
    list_all = "--list" in sys.argv[1:]
    allowed = read_allowlist()
    found = {}  # (path, rule) -> line numbers, in file order
    kept, seen = read_kept_names(), set()
    for path, lineno, rule in findings(kept, seen):
        found.setdefault((path, rule), []).append(lineno)
    for path, lineno, rule in outside_findings():
        found.setdefault((path, rule), []).append(lineno)
    failures = 0
    for (path, rule), lines in found.items():
        where = f"{path}:{','.join(map(str, lines))}"
        if (path, rule) in allowed:
            if list_all:
                print(f"{where}: {rule} (allowlisted)")
            continue
        failures += 1
        print(f"{where}: {rule}: {HINTS[rule]}")
    for key, lineno in sorted(allowed.items(), key=lambda kv: kv[1]):
        if key not in found:
            failures += 1
            print(f"{os.path.relpath(ALLOWLIST, ROOT)}:{lineno}: {key[0]} {key[1]}: no longer "
                  "found, remove the entry")
    for name in sorted(kept - seen):
        failures += 1
        print(f"{os.path.relpath(KEPT_NAMES, ROOT)}: {name}: no longer found, remove it")
    sys.stdout.flush()
    if failures:
        sys.exit(f"conventions: {failures} finding(s)")
    print(f"conventions: clean ({len(allowed)} allowlisted file/rule pairs)")


if __name__ == "__main__":
    main()
