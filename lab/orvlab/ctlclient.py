"""A control-socket client that runs as the lab's desktop user.

Reads one command (a JSON object) per line on standard input, sends it over a
fresh connection to the socket named on the command line, and writes the
daemon's reply line to standard output, or "null" when the daemon closed the
connection without replying.
"""

import socket
import sys

TIMEOUT = 15.0
LIMIT = 1 << 20


def exchange(path, line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(TIMEOUT)
        try:
            s.connect(path)
            s.sendall(line.encode() + b"\n")
            data = b""
            while not data.endswith(b"\n") and len(data) < LIMIT:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            return "null"
    return data.decode(errors="replace").strip() or "null"


def main():
    path = sys.argv[1]
    for line in sys.stdin:
        sys.stdout.write(exchange(path, line.strip()) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
