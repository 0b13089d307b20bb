"""A packet record of one interface: every frame that arrives on it, with the
kernel's receive time, as one JSON object per line.

Usage: capture.py --interface IFACE --out FILE --ready FILE --stats FILE

Run in the internet namespace on the client's link, it records exactly what
left the client's uplink, from outside the namespace whose firewall is under
test. Fields: t (seconds since the epoch, kernel timestamp), kind ("arp",
"ip4", "ip6" or "other" with the EtherType), and for IP: src, dst, proto
("tcp", "udp", "icmp", "icmp6" or the number), sport/dport, icmp_type,
icmp_id (of an echo request), hlim (hop limit / TTL). Runs until SIGTERM or
SIGINT, then writes the kernel's count of the socket's frames and of those it
dropped (PACKET_STATISTICS: a full receive buffer) to the stats file as
{"packets", "drops"}: a record with drops is not the whole traffic.
"""

import argparse
import ipaddress
import json
import os
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
SO_TIMESTAMPNS = 35
PACKET_OUTGOING = 4
SOL_PACKET = 263
SO_RCVBUFFORCE = 33
PACKET_STATISTICS = 6
RECEIVE_BUFFER = 64 << 20  # a loaded machine may leave the capture waiting for a second or more
FLUSH_EVERY = 0.2  # seconds between two writes of the record to its file
PROTOCOLS = {6: "tcp", 17: "udp", 1: "icmp", 58: "icmp6"}
IPV6_EXTENSIONS = (0, 43, 60)  # hop-by-hop, routing, destination options


def transport(record, proto, payload):
    record["proto"] = PROTOCOLS.get(proto, proto)
    if proto in (6, 17) and len(payload) >= 4:
        record["sport"], record["dport"] = struct.unpack("!HH", payload[:4])
    elif proto in (1, 58) and payload:
        record["icmp_type"] = payload[0]
        if payload[0] in (8, 128) and len(payload) >= 6:  # echo request: its identifier, a ping socket's port
            record["icmp_id"] = struct.unpack("!H", payload[4:6])[0]


def decode(frame):
    if len(frame) < 14:
        return {"kind": "other", "ethertype": None}
    ethertype = struct.unpack("!H", frame[12:14])[0]
    data = frame[14:]
    if ethertype == 0x0806:
        return {"kind": "arp"}
    if ethertype == 0x0800 and len(data) >= 20:
        header = (data[0] & 0x0F) * 4
        record = {"kind": "ip4", "src": socket.inet_ntoa(data[12:16]), "dst": socket.inet_ntoa(data[16:20]),
                  "hlim": data[8]}
        transport(record, data[9], data[header:])
        return record
    if ethertype == 0x86DD and len(data) >= 40:
        record = {"kind": "ip6", "src": str(ipaddress.IPv6Address(data[8:24])),
                  "dst": str(ipaddress.IPv6Address(data[24:40])), "hlim": data[7]}
        proto, rest = data[6], data[40:]
        while proto in IPV6_EXTENSIONS and len(rest) >= 8:
            proto, rest = rest[0], rest[(rest[1] + 1) * 8:]
        transport(record, proto, rest)
        return record
    return {"kind": "other", "ethertype": ethertype}


def statistics(sock):
    """(frames, drops) since the last call: reading the kernel's counters resets them."""
    packets, drops = struct.unpack("II", sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
    return packets, drops


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interface", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--stats", required=True)
    args = parser.parse_args()
    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(True))
    # Protocol 0 until bound: an ETH_P_ALL socket receives from every
    # interface of the namespace until bind narrows it to one.
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.bind((args.interface, ETH_P_ALL))
    statistics(sock)  # counting starts here
    sock.settimeout(FLUSH_EVERY)
    packets = drops = 0
    with open(args.out, "w", encoding="utf-8") as out:
        with open(args.ready, "w", encoding="utf-8"):
            pass
        flushed = time.monotonic()
        while not stop:
            if time.monotonic() - flushed >= FLUSH_EVERY:
                out.flush()
                flushed = time.monotonic()
            try:
                frame, ancillary, _, address = sock.recvmsg(65536, socket.CMSG_SPACE(16))
            except (socket.timeout, InterruptedError):
                continue
            if address[2] == PACKET_OUTGOING:
                continue  # what this side sends back, not what the client sent
            record = decode(frame)
            record["t"] = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                    seconds, nanoseconds = struct.unpack("qq", value[:16])
                    record["t"] = seconds + nanoseconds / 1e9
            out.write(json.dumps(record, separators=(",", ":")) + "\n")
        packets, drops = statistics(sock)
    sock.close()
    with open(args.stats, "w", encoding="utf-8") as f:
        json.dump({"packets": packets, "drops": drops}, f)
    return 0


if __name__ == "__main__":
    os.umask(0o022)
    sys.exit(main())
