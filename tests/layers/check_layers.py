#!/usr/bin/env python3
"""Checks that the tree's includes point one way, and that the engine starts tasks one way.

A module is a folder: `core/<name>`, `proto`, `proto/client`, `platform`, `platform/credentials`,
`base`, `log`, `async`, and the programs. Each module sits in a tier of TIERS, and an include may
only reach a tier below its own. The one exception is the engine's subsystems: they share a tier
and may use each other, as long as no cycle forms. A folder of `core/` that no tier names is a
subsystem.

Every program (the engine, the socket client, the command line, the browser bridge and the
desktop) hands a task to asio's `detached` only in `async/spawn.*`: a raw one drops what the task
throws, so tasks start through `spawn_detached` or `spawn_joined`.

Prints every offending include or start and exits 1; exits 0 when the tree is clean.
"""
import os
import re
import sys

# Bottom up: (layer, tier, its modules). A module reaches only lower layers; the gaps leave room.
TIERS = [
    (0, "base", ["base"]),
    (1, "platform", ["platform"]),
    (2, "proto", ["proto"]),
    (3, "logging and credentials", ["log", "platform/credentials"]),
    (4, "coroutine kit", ["async"]),
    (5, "socket client", ["proto/client"]),
    (6, "engine foundations", ["core/names", "core/limiter", "core/paths", "core/version", "core/secrets",
                               "core/post", "core/power"]),
    (7, "storage", ["core/db"]),
    (8, "infrastructure", ["core/settings", "core/net", "core/process"]),
    (10, "subsystems", []),
    (20, "manager", ["core/manager"]),
    (30, "rpc", ["core/rpc"]),
    (40, "programs", ["daemon", "cli", "nmh", "desktop"]),
]
SUBSYSTEM = 10
LAYER_OF = {module: layer for layer, _, modules in TIERS for module in modules}
TIER_NAME = {layer: name for layer, name, _ in TIERS}
ROOTS = ("base", "platform", "proto", "log", "async", "core", "daemon", "cli", "nmh", "desktop")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
DETACHED = re.compile(r"\basio::detached\b")
SPAWN_ROOTS = ("log", "async", "core", "daemon", "proto", "cli", "nmh", "desktop")
SPAWN_KIT = ("async/spawn.hpp", "async/spawn.cpp")


def module_of(path):
    parts = path.split("/")
    if parts[0] == "core":
        return "/".join(parts[:2]) if len(parts) > 2 else "core"
    if parts[0] in ("proto", "platform") and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def layer_of(module):
    """An unnamed folder of `core/` is a subsystem."""
    return LAYER_OF.get(module, SUBSYSTEM)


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
    """Every line of ours that hands a task to `detached` outside the spawn kit."""
    return [f"{path}:{number}: a raw asio::detached; start it with spawn_detached or spawn_joined"
            for path, number, text in source_lines(tree, SPAWN_ROOTS)
            if path not in SPAWN_KIT and DETACHED.search(text.split("//")[0])]


def downward_faults(edges):
    """Every include that reaches up, or sideways within a tier other than the subsystems'."""
    faults = []
    for (a, b), (path, line) in sorted(edges.items()):
        la, lb = layer_of(a), layer_of(b)
        if lb > la or (lb == la and la != SUBSYSTEM):
            way = f"up into {TIER_NAME[lb]}" if lb > la else f"sideways within {TIER_NAME[la]}"
            faults.append(f"{path}:{line}: {a} (layer {la}) includes {b} (layer {lb}), {way}")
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
