#!/usr/bin/env python3
"""The include checker on small trees: what it must refuse and what it must let through."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

# (case, files of the tree as path -> includes, the faults expected as substrings; none: clean)
CASES = [
    ("subsystems may use each other", {
        "core/net/a.cpp": ["core/db/b.hpp", "core/async/c.hpp"],
        "core/db/b.hpp": ["base/x.hpp"],
    }, []),
    ("the manager reaches down, the rpc layer reaches the manager", {
        "core/rpc/m.cpp": ["core/manager/manager.hpp"],
        "core/manager/manager.hpp": ["core/transfer/job.hpp"],
    }, []),
    ("a subsystem including the manager", {
        "core/transfer/run.cpp": ["core/manager/manager.hpp"],
    }, ["core/transfer (layer 10) includes core/manager (layer 20)"]),
    ("the coroutine kit including proto's client", {
        "core/async/a.hpp": ["proto/client/ipc_client.hpp"],
    }, ["core/async (layer 4) includes proto/client (layer 5)"]),
    ("two programs of one layer", {
        "cli/main.cpp": ["daemon/pipe_server.hpp"],
    }, ["cli (layer 40) includes daemon (layer 40)"]),
    ("a cycle of subsystems through a third", {
        "core/a/x.cpp": ["core/b/y.hpp"],
        "core/b/y.hpp": ["core/c/z.hpp"],
        "core/c/z.hpp": ["core/a/x.hpp"],
    }, ["cycle: core/a -> core/b -> core/c -> core/a"]),
    ("system headers and own-folder includes are no edges", {
        "core/net/a.cpp": ["core/net/b.hpp", "vector"],
    }, []),
]


def write_tree(root, files):
    for path, includes in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            for inc in includes:
                f.write(f'#include "{inc}"\n' if "/" in inc else f"#include <{inc}>\n")


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, files)
                edges = check_layers.read_edges(root)
                faults = check_layers.downward_faults(edges) + [
                    "cycle: " + c for c in check_layers.cycles(edges)]
                self.assertEqual(len(faults), len(expected), faults)
                for want in expected:
                    self.assertTrue(any(want in f for f in faults), (want, faults))


if __name__ == "__main__":
    unittest.main()
