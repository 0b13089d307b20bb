// A small companion of the lab, linked against the daemon's libraries:
//   lab_tool constants                     the build-time host names the lab must serve
//   lab_tool canonical < profile.json      the daemon's canonical encoding of one profile
//   lab_tool coreconfig probe|tun IFACE PORT < profile.json
//                                          the core document the daemon writes for it
//   lab_tool validate auto|compatibility < profile.json
//                                          "ok", or the daemon's validation error, now
// The lab service never calls this: it encodes with its own code. The lab's
// tests use it to check that both sides agree on the wire formats.
#include <charconv>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/base/time.h"
#include "helper/vpn/core/coreconfig.h"
#include "helper/vpn/model/profile.h"
#include "helper/vpn/model/selection.h"

#if __has_include("helper/vpn/service/api.h")
#include "helper/vpn/service/api.h"
#endif
#if __has_include("helper/vpn/core/probe.h")
#include "helper/vpn/core/probe.h"
#endif

namespace {

#ifndef ORV_GOOGLE_CHECK_HOST
// The daemon's probe unit defines the Google check host; this is its value.
#define ORV_GOOGLE_CHECK_HOST "connectivitycheck.gstatic.com"
#endif

int Usage() {
  std::cerr << "usage: lab_tool constants | canonical | coreconfig probe|tun IFACE PORT | validate MODE\n";
  return 2;
}

std::string ReadStdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

orv::Result<orv::vpn::Profile> ReadProfile() {
  const std::string text = ReadStdin();
  return orv::vpn::DecodeProfile(std::string_view(text));
}

int Constants() {
  nlohmann::json out = {
      {"api_host", ORV_API_HOST},
      {"google_host", ORV_GOOGLE_CHECK_HOST},
      {"doh_server_name", orv::vpn::kDoHServerName},
  };
  std::cout << out.dump() << "\n";
  return 0;
}

int Canonical() {
  auto profile = ReadProfile();
  if (!profile) {
    std::cerr << "lab_tool: " << profile.error().Text() << "\n";
    return 1;
  }
  std::cout << orv::vpn::EncodeCanonical(*profile);
  return 0;
}

int CoreConfigDocument(const std::string& kind, const std::string& iface, const std::string& port_text) {
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || (kind != "probe" && kind != "tun")) {
    return Usage();
  }
  auto profile = ReadProfile();
  if (!profile) {
    std::cerr << "lab_tool: " << profile.error().Text() << "\n";
    return 1;
  }
  orv::vpn::CoreConfigOptions options;
  options.Tun = kind == "tun";
  options.Interface = iface;
  options.Port = port;
  options.Username = "probe";
  options.Password = std::string(48, 'a');
  auto doc = orv::vpn::CoreConfig(*profile, options);
  if (!doc) {
    std::cerr << "lab_tool: " << doc.error().Text() << "\n";
    return 1;
  }
  std::cout << *doc;
  return 0;
}

// Validation as the run loop does it, for a selection that matches any
// country, protocol and server in the given mode.
int ValidateProfile(const std::string& mode) {
  orv::vpn::Selection selection;
  selection.Mode = mode;
  if (!selection.Valid()) return Usage();
  auto profile = ReadProfile();
  if (!profile) {
    std::cerr << "lab_tool: " << profile.error().Text() << "\n";
    return 1;
  }
  auto valid = profile->Validate(orv::SystemNow(), selection);
  std::cout << (valid ? std::string("ok") : valid.error().Text()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "constants" && argc == 2) return Constants();
  if (command == "canonical" && argc == 2) return Canonical();
  if (command == "coreconfig" && argc == 5) return CoreConfigDocument(argv[2], argv[3], argv[4]);
  if (command == "validate" && argc == 3) return ValidateProfile(argv[2]);
  return Usage();
}
