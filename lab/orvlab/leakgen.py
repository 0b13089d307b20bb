"""Traffic of an ordinary program that keeps trying to reach the internet,
for the leak scenario. Run as an unprivileged uid in the client namespace.

Usage: leakgen.py --plan JSON [--period SECONDS]

The plan is a JSON list of attempts: {"name", "kind" (tcp, udp-dns or echo),
"address", "port", "direct" (bound to the uplink with SO_BINDTODEVICE, around
any tunnel routes) and "ports" ([first, last] source ports; every socket of
this attempt binds one of them, so its packets are recognisable on the
wire)}. Each attempt repeats on its own thread every period and writes one
JSON line per try to standard output: name, start, end (seconds since the
epoch) and result: "reached" (an answer came back, a refusal included),
"blocked" (no answer, or the local firewall refused the send) or
"error: ...". Runs until SIGTERM or SIGINT.
"""

import argparse
import errno
import json
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

SO_BINDTODEVICE = 25
TIMEOUT = 0.6  # the lab answers in milliseconds; silence this long means blocked
# ENETUNREACH: the core's TUN (strict route) answers IPv6 with an unreachable
# rule while it runs. The scenario includes the IPv6 tries only where IPv6
# works before the session, so here it is a block, not a missing IPv6.
BLOCKED_ERRNOS = (errno.EPERM, errno.EACCES, errno.ETIMEDOUT, errno.EHOSTUNREACH, errno.ENETUNREACH)
DNS_NAME = "probe-a.orvane-lab.example"

class Unusable(Exception):
    """This machine cannot make the attempt at all."""


stop = threading.Event()
out_lock = threading.Lock()


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def make_socket(attempt, sock_type, proto, port):
    af = family(attempt["address"])
    sock = socket.socket(af, sock_type, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if attempt["direct"]:
            try:
                sock.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, attempt["uplink"].encode())
            except OSError as e:  # not a firewall's answer: kernels before 5.7 keep this to root
                raise Unusable("SO_BINDTODEVICE: %s" % e.strerror) from None
        sock.bind(("::" if af == socket.AF_INET6 else "0.0.0.0", port))
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


def readable(sock, timeout):
    return bool(select.select([sock], [], [], timeout)[0])


def try_tcp(attempt, port):
    with make_socket(attempt, socket.SOCK_STREAM, 0, port) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # no TIME_WAIT
        code = sock.connect_ex((attempt["address"], attempt["port"]))
        if code not in (0, errno.EINPROGRESS):
            return code
        if not select.select([], [sock], [], TIMEOUT)[1]:
            return errno.ETIMEDOUT
        return sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)


def dns_query():
    header = struct.pack("!HHHHHH", int.from_bytes(os.urandom(2), "big"), 0x0100, 1, 0, 0, 0)
    name = b"".join(bytes([len(label)]) + label.encode() for label in DNS_NAME.split(".")) + b"\0"
    return header + name + struct.pack("!HH", 1, 1)


def try_datagram(attempt, port, proto, payload):
    sock_type = socket.SOCK_DGRAM
    with make_socket(attempt, sock_type, proto, port) as sock:
        try:
            sock.connect((attempt["address"], attempt["port"]))
            sock.send(payload)
        except OSError as e:
            return e.errno
        if not readable(sock, TIMEOUT):
            return errno.ETIMEDOUT
        try:
            sock.recv(4096)
        except OSError as e:
            return e.errno
        return 0


def try_echo(attempt, port):
    v6 = family(attempt["address"]) == socket.AF_INET6
    echo_type = 128 if v6 else 8
    message = struct.pack("!BBHHH", echo_type, 0, 0, 0, 1) + b"orvane-lab leak probe"
    return try_datagram(dict(attempt, port=0), port, socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP, message)


def outcome(code):
    if code in (0, errno.ECONNREFUSED):
        return "reached"
    if code in BLOCKED_ERRNOS:
        return "blocked"
    return "error: %s" % errno.errorcode.get(code, code)


def repeat(attempt, period):
    first, last = attempt["ports"]
    port = first
    while not stop.is_set():
        start = time.time()
        try:
            if attempt["kind"] == "tcp":
                code = try_tcp(attempt, port)
            elif attempt["kind"] == "udp-dns":
                code = try_datagram(attempt, port, 0, dns_query())
            else:
                code = try_echo(attempt, port)
            result = outcome(code)
        except OSError as e:
            result = outcome(e.errno) if e.errno in BLOCKED_ERRNOS else "error: %s" % e
        except Unusable as e:
            result = "error: %s" % e
        end = time.time()
        with out_lock:
            sys.stdout.write(json.dumps({"name": attempt["name"], "start": start, "end": end, "result": result},
                                        separators=(",", ":")) + "\n")
            sys.stdout.flush()
        port = first if port >= last else port + 1
        stop.wait(max(0.0, period - (time.time() - start)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plan", required=True)
    parser.add_argument("--period", type=float, default=0.5)
    args = parser.parse_args()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    threads = [threading.Thread(target=repeat, args=(a, args.period)) for a in json.loads(args.plan)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        for t in threads:
            t.join(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
