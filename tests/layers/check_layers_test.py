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
        "core/media/a.cpp": ["core/streams/b.hpp", "async/c.hpp"],
        "core/streams/b.hpp": ["base/x.hpp"],
    }, []),
    ("the manager reaches down, the rpc layer reaches the manager", {
        "core/rpc/m.cpp": ["core/manager/manager.hpp"],
        "core/manager/manager.hpp": ["core/transfer/job.hpp"],
    }, []),
    ("a subsystem including the manager", {
        "core/transfer/run.cpp": ["core/manager/manager.hpp"],
    }, ["core/transfer (layer 10) includes core/manager (layer 20)"]),
    ("the coroutine kit including proto's client", {
        "async/a.hpp": ["proto/client/ipc_client.hpp"],
    }, ["async (layer 4) includes proto/client (layer 5)"]),
    ("two programs of one layer", {
        "cli/main.cpp": ["daemon/pipe_server.hpp"],
    }, ["cli (layer 40) includes daemon (layer 40)"]),
    ("a cycle of subsystems through a third", {
        "core/a/x.cpp": ["core/b/y.hpp"],
        "core/b/y.hpp": ["core/c/z.hpp"],
        "core/c/z.hpp": ["core/a/x.hpp"],
    }, ["cycle: core/a -> core/b -> core/c -> core/a"]),
    ("each tier reaching down only", {
        "core/rpc/m.cpp": ["core/manager/manager.hpp", "core/media/job.hpp", "core/db/database.hpp"],
        "core/manager/manager.hpp": ["core/transfer/job.hpp", "core/settings/store.hpp"],
        "core/transfer/job.hpp": ["core/net/http_client.hpp", "core/names/names.hpp"],
        "core/settings/store.hpp": ["core/db/database.hpp", "core/paths/paths.hpp"],
        "core/db/database.hpp": ["core/secrets/url_secrets.hpp", "log/log.hpp", "async/cancel.hpp"],
        "proto/client/ipc_client.hpp": ["async/queue.hpp", "proto/error.hpp"],
        "async/spawn.cpp": ["log/log.hpp", "proto/error.hpp", "platform/files.hpp"],
        "cli/main.cpp": ["proto/client/ipc_client.hpp"],
    }, []),
    ("infrastructure reading the settings sideways", {
        "core/net/build.cpp": ["core/settings/keys.hpp"],
    }, ["core/net (layer 8) includes core/settings (layer 8), sideways within infrastructure"]),
    ("storage reaching up into the settings", {
        "core/db/database.cpp": ["core/settings/keys.hpp"],
    }, ["core/db (layer 7) includes core/settings (layer 8), up into infrastructure"]),
    ("a foundation reaching up into a subsystem", {
        "core/names/names.cpp": ["core/transfer/job.hpp"],
    }, ["core/names (layer 6) includes core/transfer (layer 10), up into subsystems"]),
    ("two foundations side by side", {
        "core/limiter/limiter.hpp": ["core/names/names.hpp"],
    }, ["core/limiter (layer 6) includes core/names (layer 6), sideways within engine foundations"]),
    ("the socket client reaching into the engine", {
        "proto/client/ipc_client.cpp": ["core/net/http_client.hpp"],
    }, ["proto/client (layer 5) includes core/net (layer 8)"]),
    ("the coroutine kit reaching into the engine", {
        "async/blocking.hpp": ["core/db/database.hpp"],
    }, ["async (layer 4) includes core/db (layer 7)"]),
    ("proto reaching up into the logging facade", {
        "proto/error.cpp": ["log/log.hpp"],
    }, ["proto (layer 2) includes log (layer 3)"]),
    ("a new folder of the engine is a subsystem", {
        "core/fresh/a.cpp": ["core/media/job.hpp", "core/net/http_client.hpp"],
        "core/fresh/b.cpp": ["core/manager/manager.hpp"],
    }, ["core/fresh (layer 10) includes core/manager (layer 20), up into manager"]),
    ("the rpc layer including a program", {
        "core/rpc/m.cpp": ["daemon/rest/routes.hpp"],
    }, ["core/rpc (layer 30) includes daemon (layer 40), up into programs"]),
    ("system headers and own-folder includes are no edges", {
        "core/net/a.cpp": ["core/net/b.hpp", "vector"],
    }, []),
]


# (case, files of the tree as path -> text, the faults expected as substrings; none: clean)
START_CASES = [
    ("the spawn kit may hand a task to detached", {
        "async/spawn.hpp": "asio::co_spawn(ex, std::move(task), asio::detached);\n",
    }, []),
    ("the rest of the coroutine kit may not", {
        "async/blocking.hpp": "asio::co_spawn(ex, std::move(task), asio::detached);\n",
    }, ["async/blocking.hpp:1: a raw asio::detached"]),
    ("a module starting a task raw", {
        "core/media/job.cpp": "void f() {\n  asio::co_spawn(ex, part(), boost::asio::detached);\n}\n",
    }, ["core/media/job.cpp:2: a raw asio::detached"]),
    ("the daemon is engine too", {
        "daemon/main.cpp": "asio::co_spawn(io, serve(), asio::detached);\n",
    }, ["daemon/main.cpp:1: a raw asio::detached"]),
    ("a comment naming it starts nothing", {
        "core/net/a.cpp": "spawn_detached(ex, f(), \"f\");  // not asio::detached: it drops throws\n",
    }, []),
    ("the programs beside the engine are looked at too", {
        "desktop/core/supervisor.cpp": "asio::co_spawn(ex, supervise(), asio::detached);\n",
        "cli/main.cpp": "co_spawn(runtime, main_routine, boost::asio::detached);\n",
        "nmh/bridge.cpp": "asio::co_spawn(runtime, message_loop(runtime), asio::detached);\n",
        "proto/client/ipc_client.cpp": "asio::co_spawn(strand, reader(), asio::detached);\n",
    }, ["desktop/core/supervisor.cpp:1: a raw asio::detached", "cli/main.cpp:1: a raw asio::detached",
        "nmh/bridge.cpp:1: a raw asio::detached", "proto/client/ipc_client.cpp:1: a raw asio::detached"]),
    ("tests and benchmarks are not looked at", {
        "tests/core/async_test.cpp": "asio::co_spawn(io, probe(), asio::detached);\n",
        "bench/seg_get.cpp": "asio::co_spawn(io, run(), asio::detached);\n",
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
