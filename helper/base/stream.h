// Unix stream sockets and line-oriented exchanges with bounded waits.
#pragma once

#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/fd.h"

namespace orv {

// The address of the Unix socket at `path`; "socket_path_too_long" when it
// does not fit.
Result<sockaddr_un> UnixAddress(const std::string& path);

// Connects to the Unix stream socket at `path`, giving up after `timeout`
// ("connect_timeout") or when the context ends.
Result<UniqueFd> ConnectUnix(const Context& ctx, const std::string& path, Duration timeout);

// Writes all of `data`, waiting on the context.
Status WriteAll(const Context& ctx, int fd, std::string_view data);

// Reads the first line: bytes up to the first "\n" (a "\r" right before it is
// dropped), or up to the end of the stream if at least one byte came. A line
// that, with its newline, would exceed `max_bytes` fails with "line_too_long";
// a stream that ends before any byte fails with "eof". Bytes after the
// newline are left unread or discarded.
Result<std::string> ReadLine(const Context& ctx, int fd, size_t max_bytes);

// Reads whatever arrives until `fd` would block waiting, up to `max_bytes`;
// "eof" when the peer closed before sending anything. For protocols that
// decode a value from a stream without a line frame.
Result<std::string> ReadSome(const Context& ctx, int fd, size_t max_bytes);

}  // namespace orv
