#include <cstdio>
#include <iostream>

#include "console/desktop.h"

int main(int argc, char** argv) {
  const int status = korv::console::run_program(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Daemon threads (the welcome timer, the browser tab, background work) must not keep the
  // process alive nor run while static objects are torn down.
  std::_Exit(status);
}
