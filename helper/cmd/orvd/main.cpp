// orvd: the privileged helper daemon.
#include <iostream>
#include <string>
#include <vector>

#include "helper/vpn/daemon/daemon.h"

// Passes the arguments after the program name to OrvdMain, whose result becomes the exit status.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return orv::vpn::OrvdMain(args, std::cout, std::cerr);
}
