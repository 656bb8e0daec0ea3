// The process entry of ferrun_cli. The one function it calls is declared here rather than
// through entry.hpp, whose includes (the runtime, every command's error) cost the sanitizer
// build ~15 processor-seconds for this unit; a declaration that drifts from entry.hpp's
// fails to link.
namespace ferrun_cli {
int cli_main(int argc, char** argv);
}  // namespace ferrun_cli

int main(int argc, char** argv) {
  return ferrun_cli::cli_main(argc, argv);
}
