#!/usr/bin/env python3
"""Checks that the tree's includes point one way, and that the engine starts tasks one way.

A module is a folder: `core/<name>`, `proto`, `proto/client`, `platform`, `platform/credentials`,
`base`, and the programs. Each module has a layer; an include may only reach a lower layer. The
subsystems under `core/` share one layer and may use each other, as long as no cycle forms.

The engine (`core/`, `daemon/`) hands a task to asio's `detached` only in `core/async/spawn.*`: a
raw one drops what the task throws, so tasks start through `spawn_detached` or `spawn_joined`.

Prints every offending include or start and exits 1; exits 0 when the tree is clean.
"""
import os
import re
import sys

SUBSYSTEM = 10
LAYERS = {
    "base": 0,
    "platform": 1,
    "proto": 2,
    "platform/credentials": 3,
    "core/log": 3,
    "core/async": 4,
    "proto/client": 5,
    "core/manager": 20,
    "core/rpc": 30,
    "daemon": 40,
    "cli": 40,
    "nmh": 40,
    "desktop": 40,
}
ROOTS = ("base", "platform", "proto", "core", "daemon", "cli", "nmh", "desktop")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
DETACHED = re.compile(r"\basio::detached\b")
ENGINE_ROOTS = ("core", "daemon")
SPAWN_KIT = ("core/async/spawn.hpp", "core/async/spawn.cpp")


def module_of(path):
    parts = path.split("/")
    if parts[0] == "core":
        return "/".join(parts[:2]) if len(parts) > 2 else "core"
    if parts[0] in ("proto", "platform") and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def layer_of(module):
    return LAYERS.get(module, SUBSYSTEM)


def source_lines(tree, roots):
    """(path, line number, text) of every source line below `roots`, files in name order."""
    for root in roots:
        for folder, _, names in os.walk(os.path.join(tree, root)):
            for name in sorted(names):
                if not name.endswith((".hpp", ".cpp", ".h")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), tree)
                with open(os.path.join(tree, path), encoding="utf-8") as f:
                    for number, text in enumerate(f, 1):
                        yield path, number, text


def read_edges(tree):
    """(from module, to module) -> first (file, line) that makes the edge."""
    edges = {}
    for path, number, text in source_lines(tree, ROOTS):
        m = INCLUDE.match(text)
        if not m or m.group(1).split("/")[0] not in ROOTS:
            continue
        source, target = module_of(path), module_of(m.group(1))
        if target != source:
            edges.setdefault((source, target), (path, number))
    return edges


def raw_detached(tree):
    """Every line of the engine that hands a task to `detached` outside the spawn kit."""
    return [f"{path}:{number}: a raw asio::detached; start it with spawn_detached or spawn_joined"
            for path, number, text in source_lines(tree, ENGINE_ROOTS)
            if path not in SPAWN_KIT and DETACHED.search(text.split("//")[0])]


def downward_faults(edges):
    faults = []
    for (a, b), (path, line) in sorted(edges.items()):
        if layer_of(b) > layer_of(a) or (layer_of(b) == layer_of(a) and layer_of(a) != SUBSYSTEM):
            faults.append(f"{path}:{line}: {a} (layer {layer_of(a)}) includes {b} (layer {layer_of(b)})")
    return faults


def cycles(edges):
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                loop = stack[stack.index(nxt):] + [nxt]
                found.append(" -> ".join(loop) + "  (" + ", ".join(
                    "%s:%d" % edges[(x, y)] for x, y in zip(loop, loop[1:])) + ")")
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def main():
    tree = sys.argv[1] if len(sys.argv) > 1 else "."
    edges = read_edges(tree)
    faults = downward_faults(edges) + ["cycle: " + c for c in cycles(edges)] + raw_detached(tree)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
