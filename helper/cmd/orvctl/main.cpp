// orvctl: prints the daemon's state, asks it to disconnect, or checks the installation.
#include <iostream>
#include <string>
#include <vector>

#include "helper/vpn/ctl/ctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = orv::vpn::RunCtl(args, orv::vpn::ProductionCtlSettings(), std::cout, std::cerr);
  std::cout.flush();
  return status;
}
