#!/usr/bin/env python3
"""Cases for tools/check-file-locals: each writes a few sources into a fresh tree and checks
which file-local names are reported as defined twice in one library."""

import importlib.machinery
import importlib.util
import pathlib
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
loader = importlib.machinery.SourceFileLoader("check_file_locals", str(HERE / "check-file-locals"))
module_spec = importlib.util.spec_from_loader("check_file_locals", loader)
check_file_locals = importlib.util.module_from_spec(module_spec)
loader.exec_module(check_file_locals)

SERVER = "namespace ferrun_server::api {{\n{}\n}}\n"
ANON = "namespace ferrun_server::api {{\nnamespace {{\n{}\n}}\n}}\n"

# (what the case shows, {file: text}, the names reported, each "library: ...name")
CASES = [
    ("one helper in two files", {
        "ferrun_server/api/a.cpp": ANON.format("int width() { return 1; }"),
        "ferrun_server/api/b.cpp": ANON.format("int width() { return 2; }")},
     ["ferrun_server: 2 sources define the file-local ferrun_server::api::width"]),
    ("overloads of one name in two files", {
        "ferrun_server/api/a.cpp": ANON.format("int pick(int a) { return a; }"),
        "ferrun_server/api/b.cpp": ANON.format("template <class T>\nT pick(T a, int b) { return a; }")},
     ["ferrun_server::api::pick"]),
    ("constants, types and namespace-scope statics", {
        "ferrun_server/api/a.cpp": ANON.format("constexpr float kHeaderHeight = 2.0f;\nstruct Row {\n  int n;\n};") +
        SERVER.format("static void log_once(int n) {}"),
        "ferrun_server/serve/b.cpp": "namespace ferrun_server::api {\nstatic const int kHeaderHeight[] = {1};\n"
        "class Row;\nstatic void log_once(int n);\n}\n",
        "ferrun_server/api/c.cpp": ANON.format("enum class Row { a };")},
     ["ferrun_server::api::Row", "ferrun_server::api::kHeaderHeight", "ferrun_server::api::log_once"]),
    ("overloads in one file only", {
        "ferrun_server/api/a.cpp": ANON.format("int pick(int a) { return a; }\nint pick(long a) { return 1; }")},
     []),
    ("the same name in other namespaces", {
        "ferrun_server/api/a.cpp": ANON.format("int width() { return 1; }"),
        "ferrun_server/serve/b.cpp": "namespace ferrun_server::serve {\nnamespace {\nint width() { return 2; }\n}\n}\n",
        "ferrun_server/c.cpp": "namespace ferrun_server {\nnamespace {\nint width() { return 3; }\n}\n}\n"},
     []),
    ("the same name in other libraries", {
        "ferrun_core/rules/a.cpp": "namespace ferrun_core {\nnamespace {\nint f() { return 1; }\n}\n}\n",
        "ferrun_core/mp4/b.cpp": "namespace ferrun_core {\nnamespace {\nint f() { return 2; }\n}\n}\n",
        "ferrun_gui/compose/c.cpp": "namespace ferrun_gui {\nnamespace {\nint f() { return 1; }\n}\n}\n",
        "ferrun_gui/panels/d.cpp": "namespace ferrun_gui {\nnamespace {\nint f() { return 2; }\n}\n}\n",
        "ferrun_jobs/e.cpp": "namespace ferrun_gui {\nnamespace {\nint f() { return 2; }\n}\n}\n"},
     []),
    ("names that are no file's own", {
        "ferrun_server/api/a.cpp": SERVER.format(
            "int shared(int n) { return n; }\nstruct Hub {\n  static int make();\n  static int count;\n};\n"
            "int Hub::make() { static int made = 0; return made; }\n// namespace { int width(); }\n"
            "const char* text = \"namespace { int width(); }\";"),
        "ferrun_server/api/b.cpp": SERVER.format(
            "int shared(int n);\nstruct Other {\n  static int make();\n  static int count;\n};\n"
            "int Other::make() { static int made = 1; return made; }\nnamespace { int width(); }"),
        "ferrun_server/tests/api/a_test.cpp": ANON.format("int width() { return 1; }"),
        "ferrun_server/testing/fixture.cpp": ANON.format("int width() { return 1; }"),
        "ferrun_cli/main.cpp": "namespace {\nint run() { return 0; }\n}\n",
        "ferrun_cli/entry.cpp": "namespace {\nint run() { return 1; }\n}\n"},
     []),
    ("aliases", {
        "ferrun_server/api/a.cpp": ANON.format(
            "namespace asio = boost::asio;\nusing ferrun_core::Item;\nusing Clock = std::chrono::steady_clock;\n"
            "using Bytes = std::vector<char>;\nusing namespace std::chrono_literals;"),
        "ferrun_server/api/b.cpp": ANON.format(
            "namespace asio = boost::asio;\nusing ferrun_core::Item;\nusing Clock = std::chrono::steady_clock;\n"
            "using Bytes = std::string;\nusing namespace std::chrono_literals;")},
     ["ferrun_server::api::Bytes"]),
]


def problems_for(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            file = pathlib.Path(root, path)
            file.parent.mkdir(parents=True, exist_ok=True)
            file.write_text(text)
        return check_file_locals.check(pathlib.Path(root))


class CheckFileLocals(unittest.TestCase):
    def test_cases(self):
        for what, files, reported in CASES:
            with self.subTest(what):
                problems = problems_for(files)
                self.assertEqual(len(problems), len(reported), problems)
                for problem, name in zip(problems, reported):
                    self.assertIn(name, problem)

    def test_a_report_names_every_file(self):
        problems = problems_for({
            "ferrun_gui/panels/a.cpp": "namespace ferrun_gui::panels {\nnamespace {\nvoid combo() {}\n}\n}\n",
            "ferrun_gui/panels/b.cpp": "namespace ferrun_gui::panels {\nnamespace {\nvoid combo(int) {}\n}\n}\n",
            "ferrun_gui/widgets/c.cpp": "namespace ferrun_gui::panels {\nnamespace {\nint combo = 1;\n}\n}\n"})
        self.assertEqual(len(problems), 1, problems)
        for file in ("ferrun_gui/panels/a.cpp", "ferrun_gui/panels/b.cpp", "ferrun_gui/widgets/c.cpp"):
            self.assertIn(file, problems[0])
        self.assertTrue(problems[0].startswith("ferrun_gui: 3 sources"), problems[0])

    def test_repository_keeps_the_rule(self):
        self.assertEqual(check_file_locals.check(HERE.parent), [])


if __name__ == "__main__":
    unittest.main()
