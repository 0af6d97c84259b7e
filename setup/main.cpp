// signsetup's entry point: runs the setup on this process's command line, prints the full
// result and hands it to a starting process; the exit status is its 8-bit form (exitStatus).
#include <iostream>

#include "setup.h"

int main(int argc, char** argv) {
  dovel::win::initProcess(argc, argv);
  DWORD code = dovel::setup::runSetup(GetCommandLineW());
  std::cout << "signsetup: exit code " << code << std::endl;
  dovel::win::reportExitCode(code);
  return dovel::setup::exitStatus(code);
}
