// signsetup's entry point: runs the setup on this process's command line, prints the full
// result (Linux exit statuses keep only its low byte) and hands it to a starting process.
#include <iostream>

#include "setup.h"

int main(int argc, char** argv) {
  dovel::win::initProcess(argc, argv);
  DWORD code = dovel::setup::runSetup(GetCommandLineW());
  std::cout << "signsetup: exit code " << code << std::endl;
  dovel::win::reportExitCode(code);
  return static_cast<int>(code & 0xFF);
}
