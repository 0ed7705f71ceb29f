#!/usr/bin/env python3
"""Fails when the package targets form a dependency cycle (CMake accepts cycles silently), when
a package depends on a package of a higher layer than its own, when a folder builds more than one
target, when the layer table or the component index of docs/ARCHITECTURE.md names a target
instead of a folder or a folder that does not exist, or when the index misses a target's folder,
lists a folder that builds none, or gives one a namespace that its headers do not declare.

Usage: check_deps.py <build-dir>   (runs cmake --graphviz there)

The layers come from the layer table of docs/ARCHITECTURE.md (the table whose first column is
"layer"), bottom up. Its packages column names folders under src/ in backticks; "`a` (+`b`,
`c`)" adds the sub-folders a/b and a/c, and "`a/...` (`b`, `c`)" only those. A target belongs
to the layer of its folder or of the nearest listed folder above it; a package may depend on its
own layer and the layers below.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ARCHITECTURE = os.path.join(ROOT, "docs", "ARCHITECTURE.md")


def read_graph(build):
    dot = os.path.join(build, "deps", "deps.dot")
    os.makedirs(os.path.dirname(dot), exist_ok=True)
    subprocess.run(["cmake", f"--graphviz={dot}", "."], cwd=build, check=True,
                   stdout=subprocess.DEVNULL)
    names, edges = {}, {}
    with open(dot) as f:
        for line in f:
            m = re.match(r'\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"',
                         line)
            if m:
                names[m.group(1)] = m.group(2)
            m = re.match(r'\s*"(node\d+)"\s*->\s*"(node\d+)"', line)
            if m and m.group(1) != m.group(2):  # test binaries show an edge to themselves
                edges.setdefault(m.group(1), set()).add(m.group(2))
    return names, edges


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
    """[(layer name, [folder, ...])], bottom up."""
    return [(cells[0], parse_packages(cells[1])) for cells in read_table("layer")]


def read_index():
    """Folder -> namespace of the component index, with the rows that name a folder twice."""
    out, twice = {}, []
    for cells in read_table("component"):
        if len(cells) < 3:
            continue
        folder = "".join(re.findall(r"`([^`]+)`", cells[1]))
        namespace = "".join(re.findall(r"`([^`]+)`", cells[2]))
        if folder in out:
            twice.append(folder)
        out[folder] = namespace
    return out, twice


# A CMake target's name ("qx_..." or the program, "qx-..."): the tables list folders instead.
TARGET_TOKEN = re.compile(r"^qx[_-]")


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
    """Target name -> folder under src/, from the qx_library calls; and the folders that build
    more than one target."""
    out, crowded = {}, {}
    src = os.path.join(ROOT, "src")
    for dirpath, _, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()
        folder = os.path.relpath(dirpath, src).replace(os.sep, "/")
        targets = re.findall(r"\b(?:qx_library|add_library|add_executable)\(\s*([\w.+-]+)", text)
        for t in targets:
            out[t] = folder
        if len(targets) > 1:
            crowded[folder] = targets
    return out, crowded


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    names, edges = read_graph(build)
    cycle = find_cycle(names, edges)
    if cycle:
        sys.exit("dependency cycle: " + " -> ".join(cycle))

    layers = read_layers()
    failures = []
    by_entry = {}
    for rank, (_, entries) in enumerate(layers):
        for e in entries:
            if TARGET_TOKEN.match(e):
                failures.append(f"the layer table of docs/ARCHITECTURE.md names the target `{e}`: "
                                "name its folder instead")
            elif not os.path.isdir(os.path.join(ROOT, "src", e)):
                failures.append(f"the layer table of docs/ARCHITECTURE.md names `{e}`, which is no "
                                "folder under src/: correct the entry")
            if e in by_entry and by_entry[e] != rank:
                sys.exit(f"{ARCHITECTURE}: `{e}` is listed in two layers")
            by_entry[e] = rank
    folders, crowded = target_folders()
    for folder, targets in sorted(crowded.items()):
        failures.append(f"src/{folder} builds {len(targets)} targets ({', '.join(targets)}): give "
                        "each its own subfolder of the package's folder (the package keeps its "
                        "name and namespace; see docs/ARCHITECTURE.md)")

    def layer_of(target):
        folder = folders.get(target)
        while folder:
            if folder in by_entry:
                return by_entry[folder], f"`{folder}`"
            folder = folder.rpartition("/")[0]
        return None, None

    # The package targets: the libraries built from src/ and the program.
    packages = {n for n, name in names.items() if name in folders}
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
                "layer above)")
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
    indexed, twice = read_index()
    for folder in twice:
        failures.append(f"the component index of docs/ARCHITECTURE.md lists `{folder}` twice: one "
                        "row per folder")
    package_folders = {folders[names[n]]: names[n] for n in packages}
    for folder in sorted(set(package_folders) - set(indexed)):
        declared = sorted(declared_namespaces(folder))
        namespace = declared[0] if declared else "qx::" + folder.rpartition("/")[2].replace("-", "")
        failures.append(
            f"src/{folder} (target {package_folders[folder]}) is missing from the component "
            "index of docs/ARCHITECTURE.md: add the row  | <what it is> | `" + folder + "` | `" +
            namespace + "` |  beside the rows of its layer (the namespace as its header declares "
            "it; see \"Names that clash\")")
    for folder in sorted(set(indexed) - set(package_folders)):
        what = "a target" if TARGET_TOKEN.match(folder) else "a folder that builds no target"
        failures.append(f"the component index of docs/ARCHITECTURE.md lists `{folder}`, {what}: "
                        "name the folder of a package target, or remove the row")
    for folder in sorted(set(indexed) & set(package_folders)):
        declared = declared_namespaces(folder)
        if declared and indexed[folder] not in declared:
            failures.append(f"the component index of docs/ARCHITECTURE.md gives `{folder}` the "
                            f"namespace `{indexed[folder]}`; its headers declare "
                            f"{', '.join(sorted(declared))}: correct the row (or the headers)")
    if failures:
        print("\n".join(failures))
        sys.exit(f"package layers: {len(failures)} violation(s)")
    print(f"package graph: {len(names)} targets, no cycle; {len(packages)} packages in "
          f"{len(layers)} layers, every dependency points down or sideways, all indexed")


if __name__ == "__main__":
    main()
