// The process entry of ferrun_cli.
#include "ferrun_cli/entry.hpp"

int main(int argc, char** argv) {
  return ferrun_cli::cli_main(argc, argv);
}
