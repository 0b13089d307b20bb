// The trusted-path check for everything the root daemon reads, executes or
// writes into: nobody but root may be able to swap the file or a directory
// above it.
#pragma once

#include <string>

#include "helper/base/error.h"

namespace orv::vpn {

inline constexpr char kUntrustedPath[] = "untrusted_installation_path";

// Succeeds if `path` and every ancestor directory ("/" itself excepted) is
// owned by user id 0, is not a symbolic link and is not writable by group or
// others. A violation fails with kUntrustedPath, and so does a relative path
// or one with a ".." part, whose real ancestors the text does not tell. A file
// system error ("stat_failed" with errno, e.g. a missing file) passes through.
Status CheckRootOwned(const std::string& path);

}  // namespace orv::vpn
