#!/usr/bin/env python3
"""The include checker on small trees: what it must refuse and what it must let through."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402
import tree_cases  # noqa: E402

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


# (case, files of the tree as path -> text, the faults expected as substrings; none: clean)
START_CASES = [
    ("the spawn kit may hand a task to detached", {
        "core/async/spawn.hpp": "asio::co_spawn(ex, std::move(task), asio::detached);\n",
    }, []),
    ("a module starting a task raw", {
        "core/media/job.cpp": "void f() {\n  asio::co_spawn(ex, part(), boost::asio::detached);\n}\n",
    }, ["core/media/job.cpp:2: a raw asio::detached"]),
    ("the daemon is engine too", {
        "daemon/main.cpp": "asio::co_spawn(io, serve(), asio::detached);\n",
    }, ["daemon/main.cpp:1: a raw asio::detached"]),
    ("a comment naming it starts nothing", {
        "core/net/a.cpp": "spawn_detached(ex, f(), \"f\");  // not asio::detached: it drops throws\n",
    }, []),
    ("programs outside the engine are not looked at", {
        "desktop/core/supervisor.cpp": "asio::co_spawn(ex, supervise(), asio::detached);\n",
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

    def test_task_starts(self):
        tree_cases.check_cases(self, START_CASES, check_layers.raw_detached)

if __name__ == "__main__":
    unittest.main()
