"""One-shot attempts of a program on the home network, for the local-network
scenario. Prints one JSON object: {"ok": true, ...} or {"ok": false, "error": ...}.

Usage:
  lanprobe.py tcp ADDRESS PORT [--source ADDRESS]   connect and read the first line ("connected"
                                                    says whether the connection was made)
  lanprobe.py dns SERVER NAME [--tcp] [--bind IFACE] the A records of NAME, the socket bound to
                                                    IFACE (as a per-link resolver client binds)
  lanprobe.py mdns INTERFACE_ADDRESS                one mDNS query to 224.0.0.251:5353
                                                    sent out of the interface with that address
  lanprobe.py listen PORT --ready FILE              greets every connection with "client here",
                                                    until SIGTERM
"""

import argparse
import json
import os
import signal
import socket
import struct
import sys

TIMEOUT = 3.0
SO_BINDTODEVICE = 25


def result(**fields):
    print(json.dumps(fields))
    return 0


def tcp(args):
    connected = False
    try:
        with socket.socket(socket.AF_INET6 if ":" in args.address else socket.AF_INET, socket.SOCK_STREAM) as sock:
            sock.settimeout(TIMEOUT)
            if args.source:
                sock.bind((args.source, 0))
            sock.connect((args.address, args.port))
            connected = True
            data = b""
            while not data.endswith(b"\n") and len(data) < 256:
                chunk = sock.recv(256)
                if not chunk:
                    break
                data += chunk
    except OSError as e:
        return result(ok=False, connected=connected, error=e.strerror or str(e))
    return result(ok=bool(data), connected=True, data=data.decode(errors="replace").strip())


def query(name):
    header = struct.pack("!HHHHHH", int.from_bytes(os.urandom(2), "big"), 0x0100, 1, 0, 0, 0)
    encoded = b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"
    return header + encoded + struct.pack("!HH", 1, 1)


def answers(message):
    from dnslib import DNSRecord

    return sorted(str(rr.rdata) for rr in DNSRecord.parse(message).rr if rr.rtype == 1)


def dns(args):
    message = query(args.name)
    try:
        if args.tcp:
            with socket.create_connection((args.server, 53), timeout=TIMEOUT) as sock:
                sock.sendall(struct.pack("!H", len(message)) + message)
                reply = b""
                while len(reply) < 2 or len(reply) < 2 + struct.unpack("!H", reply[:2])[0]:
                    chunk = sock.recv(4096)
                    if not chunk:
                        raise OSError("closed before the answer")
                    reply += chunk
                reply = reply[2:]
        else:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                sock.settimeout(TIMEOUT)
                if args.bind:
                    sock.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, args.bind.encode())
                sock.connect((args.server, 53))
                sock.send(message)
                reply = sock.recv(4096)
    except OSError as e:
        return result(ok=False, error=e.strerror or str(e))
    return result(ok=True, answers=answers(reply))


def mdns(args):
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            # As a responder does: the multicast leaves through the named interface.
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.interface_address))
            sock.sendto(query("_services._dns-sd._udp.local"), ("224.0.0.251", 5353))
    except OSError as e:
        return result(ok=False, error=e.strerror or str(e))
    return result(ok=True)


def listen(args):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("0.0.0.0", args.port))
        listener.listen(8)
        with open(args.ready, "w", encoding="utf-8"):
            pass
        while True:
            conn, _ = listener.accept()
            with conn:
                try:
                    conn.sendall(b"client here\n")
                except OSError:
                    pass


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    t = sub.add_parser("tcp")
    t.add_argument("address")
    t.add_argument("port", type=int)
    t.add_argument("--source")
    d = sub.add_parser("dns")
    d.add_argument("server")
    d.add_argument("name")
    d.add_argument("--tcp", action="store_true")
    d.add_argument("--bind")
    m = sub.add_parser("mdns")
    m.add_argument("interface_address")
    ls = sub.add_parser("listen")
    ls.add_argument("port", type=int)
    ls.add_argument("--ready", required=True)
    args = parser.parse_args()
    return {"tcp": tcp, "dns": dns, "mdns": mdns, "listen": listen}[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
