// Small file helpers shared by tests.
#pragma once

#include <string>

namespace orv::vpn::testing {

// The whole file as text (empty when it cannot be read).
std::string ReadFile(const std::string& path);
// Lower-case hexadecimal SHA-256 of the file's bytes.
std::string Sha256File(const std::string& path);

}  // namespace orv::vpn::testing
