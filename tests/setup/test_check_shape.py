#!/usr/bin/env python3
"""scripts/check_shape finds what it is there to find, and only that.

Usage: test_check_shape.py SOURCE_DIR
"""
import importlib.machinery
import importlib.util
import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
_loader = importlib.machinery.SourceFileLoader("check_shape", os.path.join(ROOT, "scripts", "check_shape"))
_spec = importlib.util.spec_from_loader("check_shape", _loader)
shape = importlib.util.module_from_spec(_spec)
_loader.exec_module(shape)


def body(lines, opener="int f(int x) {"):
    return opener + "\n" + "".join(f"  x += {i};\n" for i in range(lines)) + "}\n"


class LongFunctions(unittest.TestCase):
    def lengths(self, text):
        return [length for _, length, _ in shape.long_functions("f.cpp", text, limit=100)]

    def test_cases(self):
        cases = [
            ("a body of 100 lines is allowed", body(100), []),
            ("a body of 101 lines is found", body(101), [101]),
            ("inside a namespace", "namespace pv {\n" + body(101) + "}  // namespace pv\n", [101]),
            ("a member defined in its class", "class C {\n public:\n" + body(101, "  int f(int x) const {") + "};\n",
             [101]),
            ("a lambda counts toward its function",
             "void f() {\n  auto g = [](int x) {\n" + "".join(f"    x += {i};\n" for i in range(101)) + "  };\n}\n",
             [103]),
            ("an if block is not a function", "void f() {\n" + body(101, "  if (x) {") + "}\n", [103]),
            ("braces in strings and comments are no blocks",
             'void f() {\n  const char* s = "}}}";\n  // }\n  /* { */\n  auto r = R"(}{)";\n}\n' + body(101),
             [101]),
            ("a constructor's initialiser list", body(101, "C::C(int x) : x_(x), y_{x} {"), [101]),
            ("a lambda held in a table row counts on its own",
             "const Row ROWS[] = {\n    {\"a\", 1},\n    {\"b\", [](int x) {\n" +
             "".join(f"       x += {i};\n" for i in range(101)) + "     }},\n};\n", [101]),
            ("a lambda without parameters in a row", "const auto ROWS = std::to_array<Row>({\n    {\"a\", [] {\n" +
             "".join(f"       f({i});\n" for i in range(101)) + "     }},\n});\n", [101]),
            ("short lambdas in rows are no finding",
             "const Row ROWS[] = {\n" + "".join(f"    {{{i}, [](int x) {{ return x; }}}},\n" for i in range(120)) + "};\n", []),
            ("an array's size before its braces is no lambda", "const int A[101]{\n" + "  1,\n" * 101 + "};\n", []),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(self.lengths(text), want)


class SizedTables(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("a sized table of rows", "constexpr std::array<Row, 2> ROWS{{\n  {1, f},\n  {2, g},\n}};\n", [1]),
            ("a sized list with =", 'constexpr std::array<std::string_view, 2> W = {"a", "b"};\n', [1]),
            ("a size by constant", "const std::array<Skill, SKILL_COUNT> SKILLS{{\n  {}}};\n", [1]),
            ("to_array counts", 'constexpr auto W = std::to_array<std::string_view>({"a", "b"});\n', []),
            ("a lookup filled in code", "std::array<bool, 256> stop{};\n", []),
            ("a local buffer", "int fds[2] = {-1, -1};\n", []),
            ("in a comment", "// std::array<int, 2> x{1, 2};\n", []),
            ("a plain table short of its size", "const Row ROWS[3] = {\n  {1, f},\n  {2, g},\n};\n", [1]),
            ("a plain table without =", "const Row ROWS[3]{\n  {1, f},\n  {2, g},\n};\n", [1]),
            ("a plain table sized by a constant", "const Skill SKILLS[SKILL_COUNT] = {{a}, {b}};\n", [1]),
            ("a plain table that counts its rows", "const Row ROWS[] = {\n  {1, f},\n  {2, g},\n};\n", []),
            ("a pair of rows as long as its size", "pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};\n", []),
            ("a zero fill", "char text[256] = {0};\nbool seen[FIELD_COUNT] = {};\n", []),
            ("an element given a value", "m.entries[stem] = {version, summary};\nreturn parts[2] = {a};\n", []),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(shape.sized_tables(text), want)


class Formatting(unittest.TestCase):
    def test_only_the_files_clang_format_would_change_are_found(self):
        with tempfile.TemporaryDirectory() as root:
            shutil.copy(os.path.join(ROOT, ".clang-format"), root)
            files = []
            for i in range(9):
                name = f"f{i}.cpp"
                with open(os.path.join(root, name), "w") as f:
                    f.write("int  f( ) {\n  return 1;\n}\n" if i in (2, 7) else "int f() {\n  return 1;\n}\n")
                files.append(name)
            # Batches of one run side by side; each finding still names its own file.
            self.assertEqual(sorted(shape.unformatted(root, files, batch_size=1)), ["f2.cpp", "f7.cpp"])
            self.assertEqual(shape.unformatted(root, files), ["f2.cpp", "f7.cpp"])


DEAD_ANNOTATIONS = """#pragma once
#include <mutex>
#define PV_GUARDED_BY(x)
namespace pv {
using Mutex = std::mutex;
using MutexLock = std::lock_guard<std::mutex>;
}
"""


class LockAnalysis(unittest.TestCase):
    def test_the_probe_tells_a_held_lock_from_a_missing_one(self):
        self.assertEqual(shape.lock_analysis_findings(ROOT), [])

    def test_annotations_that_clang_cannot_see_are_found(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src", "base"))
            with open(os.path.join(root, "src", "base", "thread_annotations.hpp"), "w") as f:
                f.write(DEAD_ANNOTATIONS)
            self.assertEqual(shape.lock_analysis_findings(root),
                             ["lock analysis: a write without its lock compiles; the annotations are dead"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
