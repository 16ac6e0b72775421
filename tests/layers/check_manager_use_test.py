#!/usr/bin/env python3
"""The handler checker on small trees: what it must refuse and what it must let through."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_manager_use  # noqa: E402
import tree_cases  # noqa: E402

# (case, files of the tree as path -> text, the faults expected as substrings; none: clean)
CASES = [
    ("a handler calling operations", {
        "core/rpc/a.cpp": "co_return m->queues();\nauto r = co_await m->in_pool(std::move(job));\n",
    }, []),
    ("a handler holding the pool", {
        "core/rpc/a.cpp": "auto x = 1;\nauto r = co_await m->blocking().run(std::move(job));\n",
    }, ["core/rpc/a.cpp:2: a handler reaches the manager's blocking()"]),
    ("a part reached through a reference", {
        "core/rpc/b.cpp": "const auto now = manager.timers().unix_seconds();\n",
    }, ["core/rpc/b.cpp:1: a handler reaches the manager's timers()"]),
    ("two parts on one line", {
        "core/rpc/c.cpp": "f(m->settings(), m->running());\n",
    }, ["manager's settings()", "manager's running()"]),
    ("a store's own call with arguments is not the accessor", {
        "core/rpc/d.cpp": "auto map = store.settings(p->keys);\n",
    }, []),
    ("a comment naming one reaches nothing", {
        "core/rpc/e.cpp": "int f();  // not m->runner(): the handler asks for a probe\n",
    }, []),
    ("the manager's own files may use its parts", {
        "core/manager/loops.cpp": "co_await m.timers().sleep_until(t, token);\n",
    }, []),
]

FACE = "core/manager/manager.hpp"
PARTS = '#include "core/manager/parts.hpp"\n'
VIEW = '#include "tests/support/manager_view.hpp"\n'

# The face and who includes what: the whole check over small trees.
TREE_CASES = [
    ("a face of operations", {
        FACE: "class Manager {\n public:\n  virtual proto::Result<void> pause(const Ids& ids) = 0;\n"
              "  virtual std::filesystem::path data_dir() const = 0;\n  Manager& operator=(const Manager&) = delete;\n"
              "  template <class F>\n  auto in_pool(F job) { return pool_->run(std::move(job)); }\n"
              "  static std::shared_ptr<Manager> create(Database db);\n};\n",
    }, []),
    ("a part handed out by reference", {
        FACE: "class Manager {\n  RunningTable& table() { return running_; }\n};\n",
    }, [FACE + ":2: table() returns a reference"]),
    ("a const reference and a pointer hand out as much", {
        FACE: "  const QueueBook& book() const;\n  Limiter* limiter(std::int64_t queue);\n",
    }, [FACE + ":1: book()", FACE + ":2: limiter()"]),
    ("a part by value under its own name", {
        FACE: "  net::SharedHttpClient http_client() const;\n",
    }, [FACE + ":1: the manager hands out its http_client"]),
    ("the database handed to a callback", {
        FACE: "  template <class F>\n  decltype(auto) with_database(F&& f) { return f(db_); }\n",
    }, [FACE + ":2: the manager hands out its with_database"]),
    ("a comment naming an accessor hands out nothing", {
        FACE: "  void stop_queue(std::int64_t id);  // not RunningTable& running()\n",
    }, []),
    ("the manager's own files include its parts", {
        "core/manager/loops.cpp": PARTS, "core/manager/tasks.hpp": PARTS,
    }, []),
    ("a handler including the parts", {
        "core/rpc/queue_methods.cpp": '#include "core/manager/manager.hpp"\n' + PARTS,
    }, ["core/rpc/queue_methods.cpp:2: includes the manager's parts"]),
    ("the daemon including the parts", {
        "daemon/main.cpp": "  #  include \"core/manager/parts.hpp\"\n",
    }, ["daemon/main.cpp:1: includes the manager's parts"]),
    ("a test reaches the parts through the view only", {
        "tests/support/manager_view.hpp": PARTS, "tests/core/queues_test.cpp": VIEW,
        "tests/core/other_test.cpp": PARTS,
    }, ["tests/core/other_test.cpp:1: includes the manager's parts"]),
    ("a module including the tests' view", {
        "core/manager/start.cpp": VIEW, "daemon/rest/events.cpp": VIEW,
    }, ["core/manager/start.cpp:1: a module includes the tests' view",
        "daemon/rest/events.cpp:1: a module includes the tests' view"]),
    ("build folders are not the tree", {
        "build-check/core/rpc/gen.cpp": PARTS, "desktop/ui/node_modules/x/a.cpp": VIEW,
    }, []),
]


class CheckManagerUseTest(unittest.TestCase):
    def test_cases(self):
        tree_cases.check_cases(self, CASES, check_manager_use.part_calls)

    def test_face_and_includes(self):
        tree_cases.check_cases(self, TREE_CASES, check_manager_use.all_faults)


if __name__ == "__main__":
    unittest.main()
