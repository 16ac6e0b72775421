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


class CheckManagerUseTest(unittest.TestCase):
    def test_cases(self):
        tree_cases.check_cases(self, CASES, check_manager_use.part_calls)


if __name__ == "__main__":
    unittest.main()
