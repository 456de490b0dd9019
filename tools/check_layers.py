#!/usr/bin/env python3
"""Checks the core's layering from the sources.

Each folder of src/ named by a halvi_layer() call in cmake/core_targets.cmake
is a layer; a file may include headers of its own layer and of the layers its
layer depends on (directly or through them), nothing else, and no include may
climb out of its folder. Every header carries its layer's guard, which the
build turns into an #error below the layer. A module is a
header with its source file; no two modules may include each other, however
far round. The GTK backend (src/shell) and main.cpp sit above every layer.

Usage: tools/check_layers.py [--graph] [--root <copy of the tree>]   (exit status 1 on any fault)
"""
import re
import sys
from pathlib import Path

ROOT = Path(sys.argv[sys.argv.index("--root") + 1]).resolve() if "--root" in sys.argv \
    else Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
TOP = "shell"  # the backend: may include any layer


def read_layers():
    text = (ROOT / "cmake" / "core_targets.cmake").read_text()
    layers = {}
    for call in re.finditer(r"^halvi_layer\(([^)]*)\)", text, re.M):
        words = call.group(1).split()
        name, deps, keyword = words[0], [], None
        for word in words[1:]:
            if word.isupper():
                keyword = word
            elif keyword == "DEPENDS":
                deps.append(word)
        layers[name] = deps
    return layers


def reachable(layers, name):
    seen, todo = set(), list(layers[name])
    while todo:
        dep = todo.pop()
        if dep not in seen:
            seen.add(dep)
            todo.extend(layers.get(dep, []))
    return seen


def main():
    layers = read_layers()
    files = [p for p in SRC.rglob("*") if p.suffix in (".hpp", ".cpp")]
    texts = {path: path.read_text() for path in files}
    where = {}  # header name -> layer folder
    faults = []
    for path in files:
        if path.suffix != ".hpp":
            continue
        folder = path.parent.relative_to(SRC).as_posix()
        where.setdefault(path.name, set()).add(folder)
        # Each header refuses to compile outside its layer (and those above
        # it): the build defines HALVI_LAYER_<NAME> for a layer's own sources
        # and for every target that links the layer, so a path that reaches a
        # header from below it stops at the header's #error.
        guard = f"#ifndef HALVI_LAYER_{folder.upper()}"
        if (folder in layers or folder == TOP) and guard not in texts[path]:
            faults.append(f"{path.relative_to(ROOT)}: carries no '{guard}' guard with its #error")
    for name, folders in where.items():
        if len(folders) > 1:
            faults.append(f"{name} stands in more than one folder: {sorted(folders)}")

    edges = {}  # module -> modules it includes
    for path in files:
        folder = path.parent.relative_to(SRC).as_posix()
        if folder == ".":
            folder = TOP
        module = (folder, path.stem)
        edges.setdefault(module, set())
        allowed = {folder} | (reachable(layers, folder) if folder in layers else set(layers))
        for line_no, line in enumerate(texts[path].splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m:
                continue
            name = m.group(1)
            if ".." in Path(name).parts:
                faults.append(f"{path.relative_to(ROOT)}:{line_no}: includes {name}: no include may climb out "
                              "of its folder")
                continue
            # As the compiler reads a quoted include: the including file's own
            # folder first, then the include path (each layer's folder).
            beside = path.parent / name
            if beside.is_file():
                target_path = beside.resolve()
            elif Path(name).name in where and "/" not in name:
                target_path = SRC / next(iter(where[name])) / name
            else:
                continue  # generated or outside src/
            try:
                target = target_path.parent.relative_to(SRC.resolve()).as_posix()
            except ValueError:
                continue
            if target == ".":
                target = TOP
            if target not in allowed:
                faults.append(f"{path.relative_to(ROOT)}:{line_no}: includes {name} of {target}, "
                              f"which {folder} does not depend on")
            target_module = (target, target_path.stem)
            if target_module != module:
                edges[module].add(target_module)

    # Tarjan's strongly connected components: any component of two or more
    # modules is an include cycle.
    index, low, stack, on_stack, cycles, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                cycles.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    for cycle in cycles:
        faults.append("include cycle: " + " -> ".join(f"{f}/{m}" for f, m in cycle))

    if "--graph" in sys.argv:
        for name, deps in layers.items():
            print(f"halvi_{name} -> {', '.join('halvi_' + d for d in deps) or '(nothing)'}")
        print(f"halvi_shell -> {', '.join('halvi_' + n for n in layers)}")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    print(f"{len(edges)} modules in {len(layers)} layers and the shell: no upward include, no include cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
