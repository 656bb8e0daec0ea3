#!/usr/bin/env python3
"""Cases for tools/check-tests: each is one test file's text, and whether its code is all
inside the namespace named for the file."""

import importlib.machinery
import importlib.util
import pathlib
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
loader = importlib.machinery.SourceFileLoader("check_tests", str(HERE / "check-tests"))
module_spec = importlib.util.spec_from_loader("check_tests", loader)
check_tests = importlib.util.module_from_spec(module_spec)
loader.exec_module(check_tests)

PATH = "ferrun_core/tests/sync/oneshot_test.cpp"

# (what the case shows, the file's text, a part of the complaint or None when it holds)
CASES = [
    ("qualified namespace",
     '#include <x>\nnamespace ferrun_core::sync::oneshot_test {\nnamespace {\nint a;\n}\n}\n', None),
    ("plain namespace of the stem", "namespace oneshot_test {\nvoid f() {}\n}\n", None),
    ("twice, with preprocessor lines between",
     "namespace oneshot_test {}\n#if X\n#define Y { \\\n ;\n#endif\nnamespace a::oneshot_test {}\n", None),
    ("braces and semicolons in literals and comments",
     'namespace oneshot_test {\nauto s = R"x(}; {)x";\nchar c = \'}\';\nint n = 1\'000;\n'
     '// };\n/* }; */ auto t = "};";\n}\n', None),
    ("a system global", "extern char** environ;\nnamespace oneshot_test {}\n", None),
    ("the module's namespace only", "namespace ferrun_core::sync {\nnamespace {\n}\n}\n",
     "opens at the top level"),
    ("an anonymous namespace", "namespace {\nint a;\n}\nnamespace oneshot_test {}\n",
     "opens at the top level"),
    ("a using-directive outside", "using namespace std::chrono_literals;\nnamespace oneshot_test {}\n",
     "is at the top level"),
    ("a helper outside", "namespace oneshot_test {}\nstatic int helper() { return 1; }\n",
     "opens at the top level"),
    ("no namespace at all", "#include <x>\n", "no namespace"),
]


class CheckTests(unittest.TestCase):
    def test_cases(self):
        for what, text, complaint in CASES:
            with self.subTest(what):
                problems = check_tests.problems_of(PATH, text)
                if complaint is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(complaint, problems[0])
                    self.assertIn(PATH, problems[0])

    def test_every_test_folder_is_checked(self):
        with tempfile.TemporaryDirectory() as root:
            for path in ["ferrun_core/tests/sync/oneshot_test.cpp",
                         "tests/programs/cli/serve_program_test.cpp",
                         "ferrun_core/sync/oneshot.cpp"]:
                file = pathlib.Path(root, path)
                file.parent.mkdir(parents=True, exist_ok=True)
                file.write_text("namespace {\nint a;\n}\n")
            problems = check_tests.check(pathlib.Path(root))
        self.assertEqual(len(problems), 2, problems)
        self.assertIn("ferrun_core/tests/sync/oneshot_test.cpp", problems[0])
        self.assertIn("tests/programs/cli/serve_program_test.cpp", problems[1])

    def test_repository_keeps_the_rule(self):
        self.assertEqual(check_tests.check(HERE.parent), [])


if __name__ == "__main__":
    unittest.main()
