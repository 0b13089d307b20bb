// The orvctl command-line tool: connect, disconnect, status, the server
// catalog and the installation check, all through the daemon's control socket.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/time.h"

namespace orv::vpn {

struct CtlSettings {
  std::string Socket;
  // Label and path of each installed file, checked in order.
  std::vector<std::pair<std::string, std::string>> Files;
  Duration ConnectTimeout = 2s;
  Duration ExchangeTimeout = 15s;
  Duration DoctorTimeout = 3s;
  // How often `connect` asks for the state while it follows the connection.
  Duration PollInterval = 200ms;
  // Ends `connect`'s following early when it ends, as Ctrl-C does.
  Context Interrupt = Context::Background();
  // While `connect` follows the connection, SIGINT (Ctrl-C) ends the
  // following instead of the process. Off in tests, which use Interrupt.
  bool WatchInterruptSignal = false;
};

// The installed layout.
CtlSettings ProductionCtlSettings();

// Runs the tool with its arguments (without the program name); returns the
// exit status: 0 success, 1 failure, 2 usage error, 130 `connect` stopped by Ctrl-C.
int RunCtl(const std::vector<std::string>& args, const CtlSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace orv::vpn
