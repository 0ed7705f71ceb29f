#!/usr/bin/env python3
"""Fails when the package targets form a dependency cycle (CMake accepts cycles silently), when
a package depends on a package of a higher layer than its own, or when the component index of
docs/ARCHITECTURE.md misses a package target, lists one that is gone, or gives one a folder
or a namespace that its folder's headers do not have.

Usage: check_deps.py <build-dir>   (runs cmake --graphviz there)

The layers come from the layer table of docs/ARCHITECTURE.md (the table whose first column is
"layer"), bottom up. Its packages column names folders under src/ in backticks; "`a` (+`b`,
`c`)" adds the sub-folders a/b and a/c, and "`a/...` (`b`, `c`)" only those. A token that starts
with "qx_" or "qx-" names a CMake target, for a folder that builds targets of two layers. A
target belongs to the layer of its own entry, else to that of its folder or the nearest listed
folder above it; a package may depend on its own layer and the layers below.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ARCHITECTURE = os.path.join(ROOT, "docs", "ARCHITECTURE.md")
LIBRARY_SHAPES = {"octagon", "doubleoctagon", "tripleoctagon", "pentagon", "hexagon"}


def read_graph(build):
    dot = os.path.join(build, "deps", "deps.dot")
    os.makedirs(os.path.dirname(dot), exist_ok=True)
    subprocess.run(["cmake", f"--graphviz={dot}", "."], cwd=build, check=True,
                   stdout=subprocess.DEVNULL)
    names, shapes, edges = {}, {}, {}
    with open(dot) as f:
        for line in f:
            m = re.match(r'\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"\s*,\s*shape\s*=\s*(\w+)',
                         line)
            if m:
                names[m.group(1)] = m.group(2)
                shapes[m.group(1)] = m.group(3)
            m = re.match(r'\s*"(node\d+)"\s*->\s*"(node\d+)"', line)
            if m and m.group(1) != m.group(2):  # test binaries show an edge to themselves
                edges.setdefault(m.group(1), set()).add(m.group(2))
    return names, shapes, edges


def find_cycle(names, edges):
    WHITE, GREY, BLACK = 0, 1, 2
    color = {}

    def visit(n, path):
        color[n] = GREY
        for m in edges.get(n, ()):
            if color.get(m, WHITE) == GREY:
                return path[path.index(m):] + [m] if m in path else [n, m]
            if color.get(m, WHITE) == WHITE:
                cyc = visit(m, path + [m])
                if cyc:
                    return cyc
        color[n] = BLACK
        return None

    sys.setrecursionlimit(10000)
    for n in list(names):
        if color.get(n, WHITE) == WHITE:
            cyc = visit(n, [n])
            if cyc:
                return [names.get(x, x) for x in cyc]
    return None


def parse_packages(cell):
    """The folders and targets of one packages cell."""
    out = []
    last = None
    for tok in re.finditer(r"`([^`]+)`|\(([^()]*)\)", cell):
        if tok.group(1) is not None:
            last = tok.group(1).strip()
            if not last.endswith("/..."):
                out.append(last)
            continue
        inner = tok.group(2)
        subs = re.findall(r"`([^`]+)`", inner)
        if not subs or last is None:
            continue  # a remark such as "(options)"
        base = last[:-4] if last.endswith("/...") else last
        out.extend(f"{base}/{s.strip()}" for s in subs)
    return out


def read_table(first):
    """The body rows (lists of cells) of the table whose first heading is `first`."""
    rows = []
    in_table = False
    with open(ARCHITECTURE, encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not line.lstrip().startswith("|"):
                if in_table:
                    break
                continue
            if not in_table:
                in_table = cells[0].lower() == first
                continue
            if set(cells[0]) <= set("-: "):
                continue
            rows.append(cells)
    if not rows:
        sys.exit(f"{ARCHITECTURE}: no table whose first column is \"{first}\"")
    return rows


def read_layers():
    """[(layer name, [folder or target, ...])], bottom up."""
    return [(cells[0], parse_packages(cells[1])) for cells in read_table("layer")]


def read_index():
    """Target -> (folder, namespace) of the component index."""
    out = {}
    for cells in read_table("component"):
        if len(cells) < 4:
            continue
        folder = "".join(re.findall(r"`([^`]+)`", cells[1]))
        namespace = "".join(re.findall(r"`([^`]+)`", cells[2]))
        for t in re.findall(r"`([^`]+)`", cells[3]):
            out[t] = (folder, namespace)
    return out


def declared_namespaces(folder):
    """The qx:: namespaces that the headers of src/<folder> (not its sub-folders) declare."""
    out = set()
    path = os.path.join(ROOT, "src", folder)
    for name in sorted(os.listdir(path)) if os.path.isdir(path) else ():
        if name.endswith(".h"):
            with open(os.path.join(path, name), encoding="utf-8", errors="replace") as f:
                out.update(re.findall(r"^namespace\s+(qx::[\w:]+)\s*\{", f.read(), re.M))
    return out


def target_folders():
    """Target name -> folder under src/, from the qx_library calls."""
    out = {}
    src = os.path.join(ROOT, "src")
    for dirpath, _, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()
        for m in re.finditer(r"\b(?:qx_library|add_library|add_executable)\(\s*([\w.+-]+)", text):
            out[m.group(1)] = os.path.relpath(dirpath, src).replace(os.sep, "/")
    return out


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    names, shapes, edges = read_graph(build)
    cycle = find_cycle(names, edges)
    if cycle:
        sys.exit("dependency cycle: " + " -> ".join(cycle))

    layers = read_layers()
    by_entry = {}
    for rank, (_, entries) in enumerate(layers):
        for e in entries:
            if e in by_entry and by_entry[e] != rank:
                sys.exit(f"{ARCHITECTURE}: `{e}` is listed in two layers")
            by_entry[e] = rank
    folders = target_folders()

    def layer_of(target):
        if target in by_entry:
            return by_entry[target], f"`{target}`"
        folder = folders.get(target)
        while folder:
            if folder in by_entry:
                return by_entry[folder], f"`{folder}`"
            folder = folder.rpartition("/")[0]
        return None, None

    failures = []
    # The package targets: the libraries built from src/ and the program.
    packages = {n for n, name in names.items() if name in folders and
                (shapes[n] in LIBRARY_SHAPES or by_entry.get(name) is not None)}
    for n in sorted(packages, key=lambda x: names[x]):
        name = names[n]
        rank, via = layer_of(name)
        if rank is None:
            dep_ranks = [layer_of(names[m])[0] for m in edges.get(n, ()) if m in packages]
            lowest = max([r for r in dep_ranks if r is not None], default=0)
            failures.append(
                f"{name} (src/{folders[name]}) is in no layer of the table in "
                f"docs/ARCHITECTURE.md: add `{folders[name]}` to the packages column of the "
                f"layer it belongs to (its dependencies allow \"{layers[lowest][0]}\" or any "
                "layer above); where its folder already builds a target of another layer, "
                f"add the target `{name}` instead")
            continue
        for m in sorted(edges.get(n, ()), key=lambda x: names[x]):
            if m not in packages:
                continue  # a library from outside the project
            dep = names[m]
            dep_rank, dep_via = layer_of(dep)
            if dep_rank is not None and dep_rank > rank:
                failures.append(
                    f"{name} ({layers[rank][0]}, via {via}) depends on {dep} (a higher layer, "
                    f"{layers[dep_rank][0]}, via {dep_via}): move the shared part down, or "
                    "the package up in the table of docs/ARCHITECTURE.md")
    indexed = read_index()
    package_names = {names[n] for n in packages}
    for name in sorted(package_names - set(indexed)):
        folder = folders[name]
        namespace = folder.rpartition("/")[2].replace("-", "")
        failures.append(
            f"{name} (src/{folder}) is missing from the component index of "
            "docs/ARCHITECTURE.md: add the row  | <what it is> | `" + folder + "` | `qx::" +
            namespace + "` | `" + name + "` |  beside the rows of its layer (the namespace as "
            "its header declares it; see \"Names that clash\")")
    for name in sorted(package_names & set(indexed)):
        folder, namespace = indexed[name]
        if folder != folders[name]:
            failures.append(f"the component index of docs/ARCHITECTURE.md gives {name} the "
                            f"folder `{folder}`; it is built in `{folders[name]}`: correct the "
                            "row")
            continue
        declared = declared_namespaces(folder)
        if declared and namespace not in declared:
            failures.append(f"the component index of docs/ARCHITECTURE.md gives {name} the "
                            f"namespace `{namespace}`; the headers of src/{folder} declare "
                            f"{', '.join(sorted(declared))}: correct the row (or the headers)")
    for name in sorted(set(indexed) - package_names):
        failures.append(f"the component index of docs/ARCHITECTURE.md lists {name}, which is no "
                        "package target: remove its row, or correct the target's name")
    if failures:
        print("\n".join(failures))
        sys.exit(f"package layers: {len(failures)} violation(s)")
    print(f"package graph: {len(names)} targets, no cycle; {len(packages)} packages in "
          f"{len(layers)} layers, every dependency points down or sideways, all indexed")


if __name__ == "__main__":
    main()
