// The process entry of QuorvelServer.
#include "ferrun_gui/entry.hpp"

int main(int argc, char** argv) {
  return ferrun_gui::gui_process_main(argc, argv);
}
