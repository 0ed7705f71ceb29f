#!/usr/bin/env python3
"""Fails when the package targets form a dependency cycle (CMake accepts cycles silently).

Usage: check_deps.py <build-dir>   (runs cmake --graphviz there)
"""
import os
import re
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "build"
build = os.path.abspath(build)
dot = os.path.join(build, "deps", "deps.dot")
os.makedirs(os.path.dirname(dot), exist_ok=True)
subprocess.run(["cmake", f"--graphviz={dot}", "."], cwd=build, check=True,
               stdout=subprocess.DEVNULL)
names, edges = {}, {}
with open(dot) as f:
    for line in f:
        m = re.match(r'\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"', line)
        if m:
            names[m.group(1)] = m.group(2)
        m = re.match(r'\s*"(node\d+)"\s*->\s*"(node\d+)"', line)
        if m and m.group(1) != m.group(2):  # test binaries show an edge to themselves
            edges.setdefault(m.group(1), set()).add(m.group(2))
WHITE, GREY, BLACK = 0, 1, 2
color = {}

def visit(n, path):
    color[n] = GREY
    for m in edges.get(n, ()):
        if color.get(m, WHITE) == GREY:
            cyc = path[path.index(m):] + [m] if m in path else [n, m]
            sys.exit("dependency cycle: " + " -> ".join(names.get(x, x) for x in cyc))
        if color.get(m, WHITE) == WHITE:
            visit(m, path + [m])
    color[n] = BLACK

for n in list(names):
    if color.get(n, WHITE) == WHITE:
        visit(n, [n])
print(f"package graph: {len(names)} targets, no cycle")
