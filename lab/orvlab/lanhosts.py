"""The home network's hosts for the local-network scenario, in the internet
namespace (the router's side of the client's link):

- a printer at LAN_PRINTER:9100 and [LAN_PRINTER_V6]:9100 (the scenario puts
  that address on the link first), and a host at PRIVATE_OFF_LINK:9100 that
  greet every TCP connection with one line naming themselves;
- the router's own resolver at GATEWAY:53 (UDP and TCP), which answers every
  A query with LAN_ROUTER_ANSWER, so an answer that came from it is told apart
  from one that came through the tunnel; and a DNS-over-TLS port at
  GATEWAY:853 that takes connections.

Every DNS query and 853 connection that reaches the router is written, one
JSON line each, to --log. Usage: lanhosts.py --ready FILE --log FILE; runs
until SIGTERM or SIGINT.
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from orvlab import topology  # noqa: E402

from dnslib import QTYPE, RR, A  # noqa: E402
from dnslib.server import BaseResolver, DNSServer  # noqa: E402

GREETINGS = {topology.LAN_PRINTER: b"printer ready\n", topology.LAN_PRINTER_V6: b"printer ready\n",
             topology.PRIVATE_OFF_LINK: b"off-link host\n"}
log_lock = threading.Lock()


def record(path, **fields):
    with log_lock, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(dict(fields, t=time.time())) + "\n")


class RouterResolver(BaseResolver):
    def __init__(self, log):
        self.log = log

    def resolve(self, request, handler):
        record(self.log, kind="dns", name=str(request.q.qname), peer=handler.client_address[0])
        reply = request.reply()
        if request.q.qtype in (QTYPE.A, QTYPE.ANY):
            reply.add_answer(RR(request.q.qname, QTYPE.A, rdata=A(topology.LAN_ROUTER_ANSWER), ttl=30))
        return reply


class Quiet:
    """dnslib's logger that says nothing."""

    def __getattr__(self, name):
        return lambda *args, **kwargs: None


def serve_tcp(address, port, on_connection):
    listener = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(16)

    def loop():
        while True:
            conn, peer = listener.accept()
            with conn:
                try:
                    on_connection(conn, peer)
                except OSError:
                    pass

    threading.Thread(target=loop, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ready", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    for address, greeting in GREETINGS.items():
        serve_tcp(address, topology.LAN_PRINTER_PORT, lambda conn, peer, g=greeting: conn.sendall(g))
    serve_tcp(topology.GATEWAY, 853, lambda conn, peer: record(args.log, kind="dot", peer=peer[0]))
    resolver = RouterResolver(args.log)
    for tcp in (False, True):
        DNSServer(resolver, address=topology.GATEWAY, port=53, tcp=tcp, logger=Quiet()).start_thread()
    with open(args.ready, "w", encoding="utf-8"):
        pass
    stop.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
