#!/usr/bin/env python3
"""Checks that the method handlers call the manager's operations, not its parts.

The manager keeps accessors to its parts (the pool, the clock, the settings store, the running
table, the HTTP client, ...) for its own files under `core/manager/`. A handler in `core/rpc/` that
reached a part would be one more place that knows how the engine is put together, so none calls
such an accessor: a handler asks for an operation instead.

Prints every offending call and exits 1; exits 0 when the handlers are clean.
"""
import os
import re
import sys

HANDLERS = "core/rpc"
PARTS = ("background", "blocking", "credentials", "events", "fresh_probes", "global_limiter", "http_client",
         "keep_awake", "pipelines", "power", "queue_book", "queue_limiter", "quota_state", "runner",
         "running", "secrets", "settings", "timers", "torrents")
# `m->timers()`, `manager.running()`: an empty call of a part's name on any object.
PART_CALL = re.compile(r"(?:->|\.)(" + "|".join(PARTS) + r")\(\s*\)")


def part_calls(tree):
    faults = []
    root = os.path.join(tree, HANDLERS)
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith((".hpp", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(folder, name), tree)
            with open(os.path.join(tree, path), encoding="utf-8") as f:
                for number, text in enumerate(f, 1):
                    for m in PART_CALL.finditer(text.split("//")[0]):
                        faults.append(f"{path}:{number}: a handler reaches the manager's {m.group(1)}(); "
                                      "call an operation of the manager instead")
    return faults


def main():
    tree = sys.argv[1] if len(sys.argv) > 1 else "."
    faults = part_calls(tree)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
