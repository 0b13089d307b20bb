// The orvctl command-line tool: status, disconnect and the installation check.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "helper/base/time.h"

namespace orv::vpn {

struct CtlSettings {
  std::string Socket;
  // Label and path of each installed file, checked in order.
  std::vector<std::pair<std::string, std::string>> Files;
  Duration ConnectTimeout = 2s;
  Duration ExchangeTimeout = 15s;
  Duration DoctorTimeout = 3s;
};

// The installed layout.
CtlSettings ProductionCtlSettings();

// Runs the tool with its arguments (without the program name); returns the
// exit status: 0 success, 1 failure, 2 usage error.
int RunCtl(const std::vector<std::string>& args, const CtlSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace orv::vpn
