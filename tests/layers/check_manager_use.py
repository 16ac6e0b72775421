#!/usr/bin/env python3
"""Checks that the manager hands out nothing: its face gives operations, its parts stay inside.

`core/manager/manager.hpp` is what the method handlers and the daemon see of the engine; the parts
it is built of (the pool, the clock, the settings store, the running table, the HTTP client, ...)
are in `core/manager/parts.hpp`, which only the manager's own files include. Tests reach the parts
through `tests/support/manager_view.hpp`, which no module includes. So:

- no method of the face returns a reference or a pointer, nor is named for a part;
- no file outside `core/manager/` includes the parts header (the test view aside);
- no file outside `tests/` includes the test view;
- no handler in `core/rpc/` calls a part's accessor on whatever object it holds.

Prints every offending line and exits 1; exits 0 when the tree is clean.
"""
import os
import re
import sys

HANDLERS = "core/rpc"
FACE = "core/manager/manager.hpp"
PARTS_HEADER = "core/manager/parts.hpp"
TEST_VIEW = "tests/support/manager_view.hpp"
PARTS = ("background", "blocking", "credentials", "events", "fresh_probes", "global_limiter", "http_client",
         "keep_awake", "pipelines", "power", "queue_book", "queue_limiter", "quota_state", "runner",
         "running", "secrets", "settings", "shutdown_token", "stopping_token", "timers", "torrents")
# Hands its argument a part: as much an accessor as one that returns it.
HANDING = PARTS + ("with_database",)
SOURCES = (".hpp", ".cpp", ".h", ".cc")
SKIPPED = ("node_modules", ".git")
# `m->timers()`, `manager.running()`: an empty call of a part's name on any object.
PART_CALL = re.compile(r"(?:->|\.)(" + "|".join(PARTS) + r")\(\s*\)")
# A declaration that names a function: its return type, then the name and its opening parenthesis.
DECLARATION = re.compile(r"^\s*(?:virtual\s+|static\s+|inline\s+|constexpr\s+)*(?P<type>[\w:<>,\s*&]+?)\s*"
                         r"(?P<ref>[&*])?\s*\b(?P<name>\w+)\s*\(")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def lines_of(tree, path):
    with open(os.path.join(tree, path), encoding="utf-8", errors="replace") as f:
        for number, text in enumerate(f, 1):
            yield number, text.split("//")[0]


def sources(tree, under=""):
    for folder, dirs, names in os.walk(os.path.join(tree, under)):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not d.startswith("build"))
        for name in sorted(names):
            if name.endswith(SOURCES):
                yield os.path.relpath(os.path.join(folder, name), tree).replace(os.sep, "/")


def part_calls(tree):
    faults = []
    for path in sources(tree, HANDLERS):
        for number, text in lines_of(tree, path):
            for m in PART_CALL.finditer(text):
                faults.append(f"{path}:{number}: a handler reaches the manager's {m.group(1)}(); "
                              "call an operation of the manager instead")
    return faults


def face_accessors(tree):
    if not os.path.exists(os.path.join(tree, FACE)):
        return []
    faults = []
    for number, text in lines_of(tree, FACE):
        m = DECLARATION.match(text.replace("decltype(auto)", "auto"))
        if not m or m.group("name") in ("operator", "return", "if", "for", "while", "sizeof", "decltype"):
            continue
        name = m.group("name")
        hands = m.group("ref") is not None or m.group("type").rstrip().endswith(("&", "*"))
        if name in HANDING:
            faults.append(f"{FACE}:{number}: the manager hands out its {name}; give an operation instead")
        elif hands and not text.lstrip().startswith(("return", "using")):
            faults.append(f"{FACE}:{number}: {name}() returns a reference or pointer into the manager; "
                          "return a value or move the accessor to parts.hpp")
    return faults


def includes(tree):
    faults = []
    for path in sources(tree):
        for number, text in lines_of(tree, path):
            m = INCLUDE.match(text)
            if not m:
                continue
            target = m.group(1)
            if target == PARTS_HEADER and not path.startswith("core/manager/") and path != TEST_VIEW:
                faults.append(f"{path}:{number}: includes the manager's parts; include {FACE} and call "
                              "its operations")
            elif target == TEST_VIEW and not path.startswith("tests/"):
                faults.append(f"{path}:{number}: a module includes the tests' view of the manager")
    return faults


def all_faults(tree):
    return part_calls(tree) + face_accessors(tree) + includes(tree)


def main():
    tree = sys.argv[1] if len(sys.argv) > 1 else "."
    faults = all_faults(tree)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
