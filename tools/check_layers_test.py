#!/usr/bin/env python3
"""Cases for tools/check-layers: each writes one file with one include into a fresh tree
and checks whether the include is refused, and with which reason."""

import importlib.machinery
import importlib.util
import pathlib
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
loader = importlib.machinery.SourceFileLoader("check_layers", str(HERE / "check-layers"))
module_spec = importlib.util.spec_from_loader("check_layers", loader)
check_layers = importlib.util.module_from_spec(module_spec)
loader.exec_module(check_layers)

# (file, what it includes, the reason expected in the report or None when allowed)
CASES = [
    ("ferrun_core/probe/records.hpp", "ferrun_core/library/view.hpp", "it sits above"),
    ("ferrun_core/probe/records.hpp", "ferrun_core/media/records.hpp", None),
    ("ferrun_core/json/codec.hpp", "ferrun_core/ids.hpp", None),
    ("ferrun_core/ids.hpp", "ferrun_core/json/codec.hpp", "it sits above"),
    ("ferrun_core/json/codec.hpp", "ferrun_core/events.hpp", "it sits above"),
    ("ferrun_core/library/handle.hpp", "ferrun_core/watch/pipeline.hpp", "it sits above"),
    ("ferrun_core/watch/pipeline.hpp", "ferrun_core/library/settling_row.hpp", None),
    ("ferrun_core/watch/pipeline.cpp", "ferrun_core/runtime/runtime.hpp",
     "it sits above"),
    ("ferrun_core/runtime/runtime.hpp", "ferrun_core/watch/pipeline.hpp", None),
    ("ferrun_core/library/build.cpp", "ferrun_core/runtime/offline.hpp",
     "it sits above"),
    ("ferrun_core/mp4/serve.cpp", "ferrun_core/testing/sparse_file.hpp", "for tests"),
    ("ferrun_core/mp4/serve.cpp", "ferrun_core/tests/support/x.hpp", "own tests only"),
    ("ferrun_core/tests/mp4/serve_test.cpp", "ferrun_core/testing/sparse_file.hpp", None),
    ("ferrun_core/tests/mp4/serve_test.cpp", "ferrun_jobs/queue.hpp", "it sits above"),
    ("ferrun_jobs/queue.hpp", "ferrun_core/library/handle.hpp", None),
    ("ferrun_jobs/queue.hpp", "ferrun_server/serve.hpp", "it sits above"),
    ("ferrun_transport/quic.hpp", "ferrun_cli/entry.hpp", "it sits above"),
    ("ferrun_jobs/tests/queue_test.cpp", "ferrun_core/tests/watch/lines.hpp", "own tests only"),
    ("ferrun_cli/tests/program_test.cpp", "ferrun_cli/tests/support/program.hpp", None),
    ("bench/mp4_bench.cpp", "ferrun_core/testing/box_builder.hpp", None),
    ("bench/serve_bench.cpp", "ferrun_server/testing/server_runtime.hpp", None),
    ("ferrun_server/tests/serve/quic_test.cpp", "ferrun_transport/testing/quic_fixture.hpp", None),
    ("ferrun_server/listeners.cpp", "ferrun_server/testing/server_runtime.hpp", "for tests"),
    ("ferrun_transport/tests/quic/x_test.cpp", "ferrun_server/testing/app_fixture.hpp",
     "it sits above"),
    ("fuzz/mp4_fuzz.cpp", "ferrun_core/tests/mp4/box_builder.hpp", "own tests only"),
    ("ferrun_cli/main.cpp", "bench/helpers.hpp", "not libraries"),
    ("ferrun_core/gadgets/thing.hpp", "ferrun_core/ids.hpp", "has no place"),
    ("ferrun_core/probe/parse.cpp", "ferrun_core/gadgets/thing.hpp", "has no place"),
    ("ferrun_server/diagnostics/run.cpp", "ferrun_core/process/child_process.hpp", None),
    ("ferrun_server/diagnostics/run.cpp", "ferrun_jobs/platform/child_process.hpp",
     "platform/ folder is private"),
    ("ferrun_transport/quic/endpoint.hpp", "ferrun_core/sync/detail/waiters.hpp",
     "detail/ folder is private"),
    ("ferrun_core/watch/pipeline.cpp", "ferrun_core/watch/platform/inotify_notifier.hpp", None),
    ("ferrun_gui/compose/backend.cpp", "ferrun_gui/compose/platform/hostname.hpp", None),
    # The window program's floors.
    ("ferrun_gui/records/panel.hpp", "ferrun_gui/app/app.hpp", "it sits above"),
    ("ferrun_gui/records/ui_action.hpp", "ferrun_gui/compose/settings_command.hpp", None),
    ("ferrun_gui/widgets/theme.hpp", "ferrun_gui/panels/library/page.hpp", "it sits above"),
    ("ferrun_gui/panels/library/page.cpp", "ferrun_gui/widgets/theme.hpp", None),
    ("ferrun_gui/panels/library/page.cpp", "ferrun_gui/app/frame.hpp", "it sits above"),
    # A page sees the App's records through its context, never the App itself.
    ("ferrun_gui/panels/folders/page.cpp", "ferrun_gui/app/app.hpp", "it sits above"),
    ("ferrun_gui/panels/firewall_card.hpp", "ferrun_gui/app/app.hpp", "it sits above"),
    ("ferrun_gui/panels/folders/page.cpp", "ferrun_gui/model/page_context.hpp", None),
    ("ferrun_gui/panels/library/page.cpp", "ferrun_gui/shell/session.hpp", "beside"),
    ("ferrun_gui/panels/diagnostics/page.hpp", "ferrun_jobs/cache.hpp", "records only"),
    ("ferrun_gui/panels/diagnostics/page.hpp", "ferrun_jobs/cache_usage.hpp", None),
    ("ferrun_gui/panels/folders/page.cpp", "ferrun_core/library/handle.hpp", "records only"),
    ("ferrun_gui/model/library.hpp", "ferrun_gui/compose/host.hpp", "records only"),
    ("ferrun_gui/model/library.hpp", "ferrun_gui/compose/snapshot.hpp", None),
    ("ferrun_gui/shell/session.cpp", "ferrun_gui/app/app.hpp", "it sits above"),
    ("ferrun_gui/shell/tray/tray.cpp", "ferrun_gui/widgets/theme.hpp", "beside"),
    ("ferrun_gui/shell/platform/ayatana_tray.cpp", "ferrun_gui/shell/autostart.hpp", None),
    ("ferrun_gui/host/link.cpp", "ferrun_gui/shell/autostart.hpp", None),
    ("ferrun_gui/host/link.hpp", "ferrun_gui/panels/library/page.hpp", "beside"),
    ("ferrun_gui/compose/host.hpp", "ferrun_gui/host/link.hpp", "it sits above"),
    ("ferrun_gui/app/frame.cpp", "ferrun_gui/entry.hpp", "it sits above"),
    ("ferrun_gui/entry.cpp", "ferrun_gui/app/run_window.hpp", None),
    ("ferrun_gui/tests/panels/x_test.cpp", "ferrun_gui/app/app.hpp", None),
    ("ferrun_gui/gadgets/thing.hpp", "ferrun_gui/records/panel.hpp", "has no floor"),
    ("ferrun_gui/app/frame.cpp", "ferrun_gui/gadgets/thing.hpp", "has no floor"),
    # A core layer sees the layers it uses, not every layer below it; what it uses privately
    # only its sources see, and it is not passed on to the layers above.
    ("ferrun_core/process/child_process.cpp", "ferrun_core/json/codec.hpp",
     "it does not use json"),
    ("ferrun_core/process/child_process.hpp", "ferrun_core/fs/file_system.hpp", None),
    ("ferrun_core/library/view.hpp", "ferrun_core/media/records.hpp", None),
    ("ferrun_core/library/build.cpp", "ferrun_core/mp4/serve.hpp", None),
    ("ferrun_core/library/build.hpp", "ferrun_core/mp4/serve.hpp", "its headers do not use mp4"),
    ("ferrun_core/watch/pipeline.cpp", "ferrun_core/mp4/serve.hpp", "it does not use mp4"),
    ("ferrun_core/runtime/runtime.cpp", "ferrun_core/mp4/serve.hpp", None),
    # The tests of whole programs use the modules' testing/ and their own support only.
    ("tests/programs/cli/serve_test.cpp", "ferrun_cli/testing/demo_clips.hpp", None),
    ("tests/programs/cli/serve_test.cpp", "tests/programs/support/program.hpp", None),
    ("tests/programs/cli/serve_test.cpp", "ferrun_cli/tests/support/x.hpp", "own tests only"),
    ("ferrun_cli/tests/serve_test.cpp", "tests/programs/support/program.hpp", "own tests only"),
    ("ferrun_cli/serve.cpp", "tests/programs/support/program.hpp", "own tests only"),
    ("bench/serve_bench.cpp", "tests/programs/support/program.hpp", "own tests only"),
]


def problems_of(source, text):
    """The report for a fresh tree holding one file, `source`, with `text` in it."""
    with tempfile.TemporaryDirectory() as root:
        path = pathlib.Path(root, source)
        path.parent.mkdir(parents=True)
        path.write_text(f"// fixture\n{text}\n")
        return check_layers.check(pathlib.Path(root))


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for source, include, reason in CASES:
            with self.subTest(source=source, include=include):
                problems = problems_of(source, f'#include <vector>\n#include "{include}"')
                if reason is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(reason, problems[0])
                    self.assertIn(source, problems[0])

    def test_another_modules_or_folders_detail_namespace_is_refused(self):
        module, folder = "detail namespace is private", "ferrun_core/sync/ is its own"
        for source, line, refused in [
                ("ferrun_jobs/queue.hpp", "ferrun_core::sync::detail::WaiterList waiters_;", module),
                ("ferrun_core/watch/pipe.hpp", "ferrun_core::sync::detail::WaiterList w;", folder),
                ("ferrun_gui/compose/host_tasks.cpp", "sync::detail::WaiterList waiters_;", folder),
                ("tests/programs/cli/x_test.cpp", "sync::detail::wait_until(m, w, f);", folder),
                ("ferrun_core/tests/sync/waker_test.cpp", "sync::detail::Waker w(ex);", folder),
                ("ferrun_core/watch/pipe.cpp", "ferrun_core::runtime::detail::x();",
                 "ferrun_core/runtime/ is its own"),
                ("ferrun_core/runtime/a.cpp", "runtime::detail::x();", None),
                ("ferrun_core/json/codec.hpp", "nlohmann::json::detail::value_t t;", None),
                ("ferrun_core/sync/wake_flag.hpp", "sync::detail::WaiterList waiters_;", None),
                ("ferrun_core/sync/wake_flag.cpp", "detail::wait_until(m, w, f);", None),
                ("ferrun_core/json/codec.hpp", "using Id = ferrun_core::detail::Id<P>;", None),
                ("ferrun_jobs/queue.hpp", "// not ferrun_core::sync::detail::x in a comment", None),
                ("ferrun_gui/compose/host_tasks.cpp", "sync::WaiterList waiters_;", None),
                ("ferrun_jobs/queue.hpp", "ferrun_core::sync::WakeFlag work_;", None)]:
            with self.subTest(source=source, line=line):
                problems = problems_of(source, line)
                if refused:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(refused, problems[0])
                else:
                    self.assertEqual(problems, [])

    def test_repository_keeps_the_order(self):
        self.assertEqual(check_layers.check(HERE.parent), [])


if __name__ == "__main__":
    unittest.main()
