"""Connects to a Unix stream socket and hands the connected socket back over
an inherited Unix socket, then exits.

Usage: door.py SOCKET_PATH HANDBACK_FD

Run under setpriv with the identity to test: the kernel records the peer
credentials at connect time, so the scenario can then talk on the socket
itself while the daemon sees this program's user id. Prints nothing on
success; on failure prints the reason and exits 1.
"""

import socket
import sys


def main():
    path, handback = sys.argv[1], int(sys.argv[2])
    back = socket.socket(fileno=handback)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        try:
            s.connect(path)
        except OSError as e:
            print(e.strerror or type(e).__name__)
            return 1
        socket.send_fds(back, [b"c"], [s.fileno()])
    return 0


if __name__ == "__main__":
    sys.exit(main())
