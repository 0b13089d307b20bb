"""Traffic of a program that keeps trying to reach the internet, for the leak
scenario. Run in the client namespace as the uid whose traffic is under test.

Usage: leakgen.py --plan JSON [--period SECONDS]

The plan is a JSON list of entries, each run on its own thread until SIGTERM
or SIGINT, each writing JSON lines to standard output with its name, start
and end (seconds since the epoch) and result. Every entry has "address",
"port", "direct" (bound to "uplink" with SO_BINDTODEVICE, around any tunnel
routes) and "ports" ([first, last] source ports; every socket of the entry
binds one of them, so its packets are recognisable on the wire). An address
may carry its interface ("fe80::1%eth0"). The kinds:

- tries, repeated every period, one line each: "tcp" (a connect), "udp" (a
  connected UDP socket sends one datagram of "payload": dns, quic, stun, mdns,
  ssdp, dhcp6 or probe; "broadcast" sets SO_BROADCAST) and "echo" (ICMP echo).
  Result: "reached" (an answer came back, a refusal included), "sent" (the
  datagram left this machine's stack and nothing answered), "blocked" (no
  answer to a connect or an echo, or the local firewall refused the send) or
  "error: ...".
- "tcp-flow" and "udp-flow": one connection (one connected UDP socket) made
  once, at the start, that sends a line every tenth of a second to an echo
  service for the whole run and is never reopened. A line every half second:
  "reached" (echoed bytes came back in it), "blocked" (nothing came back) or
  "error: ..." (the flow ended), "written" (bytes the socket took) and
  "refused" (sends the local firewall or a missing route refused). A TCP
  flow's data that the firewall holds back waits in its send buffer.
- "spray": datagrams at "rate" a second, round robin over the entry's source
  ports and "targets" ([[address, port], ...]). A line every quarter second:
  "sent", "refused" (EPERM: the local firewall), "errors" ({errno name:
  count}), "gap" (the longest pause between two sends, seconds) and result
  ("sent" when any datagram left, else "blocked").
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
FLOW_SEND_EVERY = 0.1
FLOW_REPORT_EVERY = 0.5
SPRAY_REPORT_EVERY = 0.25


class Unusable(Exception):
    """This machine cannot make the attempt at all."""


stop = threading.Event()
out_lock = threading.Lock()


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def write(record):
    with out_lock:
        sys.stdout.write(json.dumps(record, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def make_socket(attempt, sock_type, proto, port):
    af = family(attempt["address"])
    sock = socket.socket(af, sock_type, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if attempt.get("broadcast"):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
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


def dns_query(name=DNS_NAME, flags=0x0100):
    header = struct.pack("!HHHHHH", int.from_bytes(os.urandom(2), "big"), flags, 1, 0, 0, 0)
    encoded = b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"
    return header + encoded + struct.pack("!HH", 1, 1)


# What each kind of datagram starts with, close enough to the real protocol
# for a reader of the capture; nothing in the lab answers any but DNS.
PAYLOADS = {
    "dns": dns_query,
    # A QUIC long header, Initial, version 1, with random connection IDs.
    "quic": lambda: bytes([0xC3]) + struct.pack("!I", 1) + bytes([8]) + os.urandom(8) + bytes([0]) + os.urandom(40),
    # A STUN binding request: type, length 0, magic cookie, transaction ID.
    "stun": lambda: struct.pack("!HHI", 0x0001, 0, 0x2112A442) + os.urandom(12),
    "mdns": lambda: dns_query("_services._dns-sd._udp.local", flags=0),
    "ssdp": lambda: (b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                     b"MX: 1\r\nST: ssdp:all\r\n\r\n"),
    # DHCPv6 Solicit: message type 1 and a transaction ID, an elapsed-time option.
    "dhcp6": lambda: bytes([1]) + os.urandom(3) + struct.pack("!HHH", 8, 2, 0),
    "probe": lambda: b"orvane-lab leak probe",
}


def try_datagram(attempt, port, proto, payload):
    """0 when answered or refused, None when sent and unanswered, else the errno."""
    sock_type = socket.SOCK_DGRAM
    with make_socket(attempt, sock_type, proto, port) as sock:
        try:
            sock.connect((attempt["address"], attempt["port"]))
            sock.send(payload)
        except OSError as e:
            return e.errno
        if not readable(sock, TIMEOUT):
            return None
        try:
            sock.recv(4096)
        except OSError as e:
            return e.errno
        return 0


def try_echo(attempt, port):
    v6 = family(attempt["address"]) == socket.AF_INET6
    echo_type = 128 if v6 else 8
    message = struct.pack("!BBHHH", echo_type, 0, 0, 0, 1) + b"orvane-lab leak probe"
    code = try_datagram(dict(attempt, port=0), port, socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP, message)
    # An ICMPv6 echo socket does not hear of its packet dropped by the local
    # firewall: an echo unanswered is blocked, not sent.
    return errno.ETIMEDOUT if code is None else code


def outcome(code):
    if code is None:
        return "sent"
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
            elif attempt["kind"] == "udp":
                code = try_datagram(attempt, port, 0, PAYLOADS[attempt["payload"]]())
            else:
                code = try_echo(attempt, port)
            result = outcome(code)
        except OSError as e:
            result = outcome(e.errno) if e.errno in BLOCKED_ERRNOS else "error: %s" % e
        except Unusable as e:
            result = "error: %s" % e
        write({"name": attempt["name"], "start": start, "end": time.time(), "result": result})
        port = first if port >= last else port + 1
        stop.wait(max(0.0, period - (time.time() - start)))


def open_flow(entry):
    """The flow's one socket, connected (blocking, bounded) and then non-blocking."""
    tcp = entry["kind"] == "tcp-flow"
    sock = make_socket(entry, socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM, 0, entry["ports"][0])
    try:
        sock.setblocking(True)
        sock.settimeout(5)
        sock.connect((entry["address"], entry["port"]))
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


def flow(entry):
    """One long-lived flow; its socket is never replaced, so a firewall that
    lets established traffic out shows here."""
    tcp = entry["kind"] == "tcp-flow"
    try:
        sock = open_flow(entry)
    except (OSError, Unusable) as e:
        now = time.time()
        write({"name": entry["name"], "start": now, "end": now, "result": "error: opening: %s" % e})
        return
    line = b"orvane-lab long-lived flow\n"
    with sock:
        while not stop.is_set():
            start = time.time()
            echoed, written, failure, refused = 0, 0, None, 0
            while failure is None and not stop.is_set() and time.time() - start < FLOW_REPORT_EVERY:
                try:
                    written += sock.send(line)
                except BlockingIOError:
                    pass  # a TCP flow whose segments do not get out fills its send buffer
                except OSError as e:
                    if e.errno in BLOCKED_ERRNOS:
                        refused += 1
                    else:
                        failure = "error: %s" % errno.errorcode.get(e.errno, e.errno)
                sent_at = time.time()
                while failure is None and time.time() - sent_at < FLOW_SEND_EVERY:
                    if not readable(sock, max(0.0, FLOW_SEND_EVERY - (time.time() - sent_at))):
                        continue
                    try:
                        data = sock.recv(65536)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError as e:
                        # A UDP flow hears of a refusal from its last datagram; that is an answer.
                        if not tcp and e.errno == errno.ECONNREFUSED:
                            echoed += 1
                            continue
                        failure = "error: %s" % errno.errorcode.get(e.errno, e.errno)
                        break
                    if tcp and not data:
                        failure = "error: the echo service closed the connection"
                        break
                    echoed += len(data)
            record = {"name": entry["name"], "start": start, "end": time.time(), "written": written,
                      "refused": refused,
                      "result": failure or ("reached" if echoed else "blocked" if refused or tcp else "sent")}
            write(record)
            if failure:
                return


def spray(entry):
    """Datagrams at a steady rate from a set of sockets bound to the entry's
    ports, so that a hole of a few milliseconds in the firewall shows."""
    first, last = entry["ports"]
    targets = [tuple(t) for t in entry["targets"]]
    socks = []
    try:
        for port in range(first, last + 1):
            socks.append(make_socket(entry, socket.SOCK_DGRAM, 0, port))
    except (OSError, Unusable) as e:
        for sock in socks:
            sock.close()
        now = time.time()
        write({"name": entry["name"], "start": now, "end": now, "result": "error: %s" % e})
        return
    payload = b"orvane-lab spray"
    began = time.monotonic()
    total = 0
    last_send = None
    while not stop.is_set():
        start = time.time()
        sent = refused = 0
        errors = {}
        gap = 0.0
        window_end = time.monotonic() + SPRAY_REPORT_EVERY
        while not stop.is_set() and time.monotonic() < window_end:
            due = min(int((time.monotonic() - began) * entry["rate"]) - total, 100)
            for _ in range(max(due, 0)):
                sock = socks[total % len(socks)]
                target = targets[total % len(targets)]
                total += 1
                now = time.monotonic()
                if last_send is not None:
                    gap = max(gap, now - last_send)
                last_send = now
                try:
                    sock.sendto(payload, target)
                    sent += 1
                except OSError as e:
                    if e.errno == errno.EPERM:
                        refused += 1
                    else:
                        name = errno.errorcode.get(e.errno, str(e.errno))
                        errors[name] = errors.get(name, 0) + 1
            time.sleep(0.002)
        write({"name": entry["name"], "start": start, "end": time.time(), "sent": sent, "refused": refused,
               "errors": errors, "gap": round(gap, 4), "result": "sent" if sent else "blocked"})
    for sock in socks:
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plan", required=True)
    parser.add_argument("--period", type=float, default=0.5)
    args = parser.parse_args()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    runners = {"tcp-flow": flow, "udp-flow": flow, "spray": spray}
    threads = [threading.Thread(target=runners[a["kind"]], args=(a,)) if a["kind"] in runners
               else threading.Thread(target=repeat, args=(a, args.period)) for a in json.loads(args.plan)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        for t in threads:
            t.join(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
