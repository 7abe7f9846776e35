#!/usr/bin/env python3
"""scripts/check-boundaries on small trees: each kind of crossing and a cycle of folders is found,
a folder's use of its own private files and of another folder's include/ is not.

Usage: check_boundaries_test.py <repo>/scripts/check-boundaries
"""
import contextlib
import io
import os
import sys
import tempfile
import unittest

import checker_module

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else None


def load_checker():
    return checker_module.load(SCRIPT, "check_boundaries")


# Two libraries: `low` with a public header, a private one and a test helper; `high` on top of it.
BASE = {
    "CMakeLists.txt": "project(x)\n",
    "libs/low/CMakeLists.txt": "kelv_library(low)\n",
    "libs/low/include/low/api.h": "#pragma once\n",
    "libs/low/src/detail.h": "#pragma once\n",
    "libs/low/src/low.cpp": '#include "low/api.h"\n#include "detail.h"\n',
    "libs/low/tests/helper.h": "#pragma once\n",
    "libs/low/tests/low_test.cpp": '#include "../src/detail.h"\n#include "helper.h"\n',
    "libs/high/CMakeLists.txt": "kelv_library(high DEPS low)\n",
    "libs/high/src/high.cpp": '#include "low/api.h"\n',
    "libs/high/tests/high_test.cpp": '#include "low/api.h"\n',
}


class CheckBoundaries(unittest.TestCase):
    def setUp(self):
        self.checker = load_checker()
        self.checker.ALLOWED = []
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def run_on(self, files, target_map=None):
        for path, text in {**BASE, **files}.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        argv = ["check-boundaries", self.root]
        if target_map is not None:
            map_path = os.path.join(self.root, "target-map.txt")
            with open(map_path, "w") as f:
                f.write(target_map.replace("@", self.root))
            argv.append(map_path)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = self.checker.main(argv)
        return status, out.getvalue()

    def test_own_private_files_and_other_folders_include_pass(self):
        # The lower folder's test executable may link the library above it: nothing depends on it.
        status, out = self.run_on({}, "T\tlow\tSTATIC_LIBRARY\t@/libs/low\nT\thigh\tSTATIC_LIBRARY\t@/libs/high\n"
                                      "T\tlow_tests\tEXECUTABLE\t@/libs/low\n"
                                      "L\thigh\tlow\nL\thigh\tfmt::fmt\nL\tlow_tests\thigh\n")
        self.assertEqual((status, out), (0, ""))

    def test_each_crossing_is_named(self):
        cases = [
            ("a relative include of another folder's test helper",
             {"libs/high/tests/high_test.cpp": '#include "../../low/tests/helper.h"\n'},
             "libs/high/tests/high_test.cpp:1: includes libs/low/tests/helper.h, private to libs/low"),
            ("a relative include of another folder's private header",
             {"libs/high/src/high.cpp": '#include "low/api.h"\n#include "../../low/src/detail.h"\n'},
             "libs/high/src/high.cpp:2: includes libs/low/src/detail.h, private to libs/low"),
            ("an include folder into another folder's tests",
             {"libs/high/CMakeLists.txt": "kelv_library(high DEPS low)\n# a comment ${PROJECT_SOURCE_DIR}/libs/low/src\n"
                                          "target_include_directories(high_tests PRIVATE\n  ${PROJECT_SOURCE_DIR}/libs/low/tests)\n"},
             "libs/high/CMakeLists.txt:3: target_include_directories names libs/low/tests, a private include folder of libs/low"),
            ("an include folder into another folder's sources, by a relative path",
             {"libs/high/CMakeLists.txt": "target_include_directories(high PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../low/src)\n"},
             "libs/high/CMakeLists.txt:1: target_include_directories names libs/low/src, a private include folder of libs/low"),
            ("another folder's source compiled in",
             {"bench/CMakeLists.txt": "add_executable(b main.cpp ${PROJECT_SOURCE_DIR}/libs/low/src/low.cpp)\n"},
             "bench/CMakeLists.txt:1: add_executable names libs/low/src/low.cpp, a private source of libs/low"),
            ("a private folder exported to every user",
             {"libs/low/CMakeLists.txt": "kelv_library(low)\ntarget_include_directories(low PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)\n"},
             "libs/low/CMakeLists.txt:2: exports its private folder libs/low/src as a PUBLIC include folder"),
        ]
        for name, files, fault in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                status, out = self.run_on(files)
                self.assertEqual(status, 1, out)
                self.assertEqual(out.splitlines()[0], fault)

    def test_a_cycle_of_folders_is_named_with_its_links(self):
        status, out = self.run_on({}, "T\tlow\tSTATIC_LIBRARY\t@/libs/low\nT\tlow_extra\tSTATIC_LIBRARY\t@/libs/low\n"
                                      "T\thigh\tSTATIC_LIBRARY\t@/libs/high\nL\thigh\tlow\nL\tlow_extra\thigh\n")
        self.assertEqual(status, 1, out)
        self.assertEqual(out.splitlines()[0], "a dependency cycle between folders: libs/high (high -> low) -> libs/low; "
                                              "libs/low (low_extra -> high) -> libs/high")

    def test_an_allowed_crossing_passes_and_an_unused_one_is_a_fault(self):
        self.checker.ALLOWED = [("libs/high", "libs/low/tests", "why"), ("libs/high", "libs/low/src", "why")]
        status, out = self.run_on({"libs/high/tests/high_test.cpp": '#include "../../low/tests/helper.h"\n'})
        self.assertEqual(status, 1, out)
        self.assertEqual(out.splitlines()[0],
                         "scripts/check-boundaries: the allowed crossing libs/high -> libs/low/src is no longer used; remove it")
        self.assertEqual(len(out.splitlines()), 2, out)


if __name__ == "__main__":
    unittest.main()
