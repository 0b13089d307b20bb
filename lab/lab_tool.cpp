// A small companion of the lab, linked against the daemon's libraries:
//   lab_tool constants                     the build-time host names the lab must serve
//   lab_tool canonical < profile.json      the daemon's canonical encoding of one profile
//   lab_tool coreconfig probe|tun IFACE PORT [PREFIX...] < profile.json
//                                          the core document the daemon writes for it,
//                                          with the local network's PREFIXes open
//   lab_tool validate auto|compatibility < profile.json
//                                          "ok", or the daemon's validation error, now
//   lab_tool runs CORE SHA256 DIR UID < profile.json
//                                          "candidate", or "skipped" when the daemon's
//                                          engine finds that the pinned core CORE cannot
//                                          run the profile's protocol (its files in DIR,
//                                          a root-owned directory; the core runs as UID)
// The lab service never calls this: it encodes with its own code. The lab's
// tests use it to check that both sides agree on the wire formats.
#include <charconv>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/base/time.h"
#include "helper/vpn/core/coreconfig.h"
#include "helper/vpn/core/runtime.h"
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
  std::cerr
      << "usage: lab_tool constants | canonical | coreconfig probe|tun IFACE PORT [PREFIX...] | validate MODE | "
         "runs CORE SHA256 DIR UID\n";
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

int CoreConfigDocument(const std::string& kind, const std::string& iface, const std::string& port_text,
                       const std::vector<std::string>& prefixes) {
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
  for (const auto& text : prefixes) {
    auto prefix = orv::vpn::ParseIPPrefix(text);
    if (!prefix) return Usage();
    options.LocalNetwork.push_back(*prefix);
  }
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

// The engine's own answer, from a runtime that is never prepared: nothing but
// the core's check runs.
int RunsProfile(const std::string& core, const std::string& hash, const std::string& dir, const std::string& uid) {
  uint32_t core_uid = 0;
  const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), core_uid);
  if (ec != std::errc() || end != uid.data() + uid.size()) return Usage();
  auto profile = ReadProfile();
  if (!profile) {
    std::cerr << "lab_tool: " << profile.error().Text() << "\n";
    return 1;
  }
  orv::vpn::NetworkPolicy network;
  network.CoreUID = core_uid;
  orv::vpn::Runtime runtime(orv::vpn::RuntimeSettings{core, hash, dir, network});
  std::cout << (runtime.Runs(orv::Context::Background(), *profile) ? "candidate" : "skipped") << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "constants" && argc == 2) return Constants();
  if (command == "canonical" && argc == 2) return Canonical();
  if (command == "coreconfig" && argc >= 5)
    return CoreConfigDocument(argv[2], argv[3], argv[4], std::vector<std::string>(argv + 5, argv + argc));
  if (command == "validate" && argc == 3) return ValidateProfile(argv[2]);
  if (command == "runs" && argc == 6) return RunsProfile(argv[2], argv[3], argv[4], argv[5]);
  return Usage();
}
