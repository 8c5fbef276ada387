#!/usr/bin/env python3
"""scripts/check_shape finds what it is there to find, and only that.

Usage: test_check_shape.py SOURCE_DIR
"""
import importlib.machinery
import importlib.util
import os
import sys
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
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(shape.sized_tables(text), want)


class LockAnalysis(unittest.TestCase):
    def test_the_probe_tells_a_held_lock_from_a_missing_one(self):
        # The source tree's annotations must pass the probe; empty macros under clang must not.
        self.assertEqual(shape.lock_analysis_findings(ROOT), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
