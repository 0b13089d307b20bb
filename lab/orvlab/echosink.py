"""An echo service (TCP and UDP on one address and port) for the leak
scenario's long-lived flows: whatever arrives goes back to its sender.

Usage: echosink.py --address ADDRESS --port PORT --ready FILE

Runs in the internet namespace until SIGTERM or SIGINT.
"""

import argparse
import os
import selectors
import signal
import socket
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()
    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(True))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, args.port))
    listener.listen(16)
    datagrams = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    datagrams.bind((args.address, args.port))
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    selector.register(datagrams, selectors.EVENT_READ)
    with open(args.ready, "w", encoding="utf-8"):
        pass
    while not stop:
        for key, _ in selector.select(0.2):
            sock = key.fileobj
            try:
                if sock is listener:
                    conn, _ = listener.accept()
                    conn.setblocking(False)
                    selector.register(conn, selectors.EVENT_READ)
                elif sock is datagrams:
                    data, peer = datagrams.recvfrom(65536)
                    datagrams.sendto(data, peer)
                else:
                    data = sock.recv(65536)
                    if not data:
                        selector.unregister(sock)
                        sock.close()
                    else:
                        sock.send(data)  # an echo that does not fit is dropped: it only shows liveness
            except BlockingIOError:
                pass
            except OSError:
                if sock not in (listener, datagrams):
                    selector.unregister(sock)
                    sock.close()
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    return 0


if __name__ == "__main__":
    os.umask(0o022)
    sys.exit(main())
