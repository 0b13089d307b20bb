"""The lab's VPN servers, all in the VPN-server namespace.

Each server listens on its own address, on the TCP ports of the stand-in's
profiles (plans.ENDPOINTS), and speaks the stand-in
core's relay protocol: one JSON header line, one JSON answer line, then either
a relayed TCP stream ("connect") or framed IP packets ("packets": a 2-byte
big-endian length before each packet). Streams leave from the server's own exit
address; packets go through the TUN device orvs0, are forwarded by the kernel
and masqueraded to the current session's exit address, and DNS sent through
them is answered by the lab's resolver.

Usage: vpnserver.py --state DIR
"""

import argparse
import fcntl
import ipaddress
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading

from dnslib import QTYPE, DNSRecord

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from orvlab import plans, topology  # noqa: E402

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
HEADER_LIMIT = 4096
IP = "/usr/sbin/ip"
NFT = "/usr/sbin/nft"


def log(text):
    sys.stderr.write("vpnserver: %s\n" % text)
    sys.stderr.flush()


def read_line(sock, limit=HEADER_LIMIT):
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            raise ConnectionError("closed before the header ended")
        data += chunk
        if len(data) > limit:
            raise ConnectionError("header too long")
    return data


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
            try:
                s.shutdown(how)
            except OSError:
                pass


def resolve(host):
    """IPv4 address of host through the lab's resolver (an IP literal is itself)."""
    try:
        return str(ipaddress.IPv4Address(host))
    except ValueError:
        pass
    answer = DNSRecord.parse(DNSRecord.question(host, "A").send(topology.DNS_ADDRESS, 53, timeout=3))
    for rr in answer.rr:
        if rr.rtype == QTYPE.A:
            return str(rr.rdata)
    raise OSError("no address for %s" % host)


class Tunnel:
    """The server side of packet sessions: one TUN device, one session at a time
    (a new session replaces the previous one, as a reconnecting client's would)."""

    def __init__(self):
        self.fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(self.fd, TUNSETIFF, struct.pack("16sH", topology.VPN_TUN.encode(), IFF_TUN | IFF_NO_PI))
        subprocess.run([IP, "link", "set", topology.VPN_TUN, "mtu", "1400", "up"], check=True)
        subprocess.run([IP, "route", "replace", topology.TUNNEL_NET, "dev", topology.VPN_TUN], check=True)
        self.lock = threading.Lock()
        self.session = None
        threading.Thread(target=self._tun_to_session, daemon=True).start()

    def _tun_to_session(self):
        while True:
            packet = os.read(self.fd, 65535)
            with self.lock:
                session = self.session
            if session is None:
                continue
            try:
                session.sendall(struct.pack("!H", len(packet)) + packet)
            except OSError:
                pass

    def serve(self, sock, exit_address):
        self._nat(exit_address)
        with self.lock:
            previous, self.session = self.session, sock
        if previous is not None:
            try:
                previous.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        try:
            while True:
                (length,) = struct.unpack("!H", recv_exact(sock, 2))
                os.write(self.fd, recv_exact(sock, length))
        except (OSError, ConnectionError):
            pass
        finally:
            with self.lock:
                if self.session is sock:
                    self.session = None

    @staticmethod
    def _nat(exit_address):
        # DNS to any address is answered by the lab resolver; everything else
        # leaves from the session's exit address.
        ruleset = (
            "table ip orvlab_nat\n"
            "delete table ip orvlab_nat\n"
            "table ip orvlab_nat {\n"
            " chain pre { type nat hook prerouting priority dstnat; policy accept;\n"
            '  iifname "%(tun)s" udp dport 53 dnat to %(dns)s\n'
            '  iifname "%(tun)s" tcp dport 53 dnat to %(dns)s\n'
            " }\n"
            " chain post { type nat hook postrouting priority srcnat; policy accept;\n"
            '  ip saddr %(net)s oifname "%(uplink)s" snat to %(exit)s\n'
            " }\n"
            "}\n"
        ) % {"tun": topology.VPN_TUN, "dns": topology.DNS_ADDRESS, "net": topology.TUNNEL_NET,
             "uplink": topology.VPN_UPLINK, "exit": exit_address}
        subprocess.run([NFT, "-f", "-"], input=ruleset.encode(), check=True)


def handle(conn, server, tunnel):
    server_id, address, exit_address, secrets = server
    try:
        conn.settimeout(10)
        header = json.loads(read_line(conn))
        if not isinstance(header, dict) or header.get("secret") not in secrets:
            conn.sendall(b'{"ok":false,"error":"auth_failed"}\n')
            log("%s: refused credentials from %s" % (server_id, conn.getpeername()[0]))
            return
        kind = header.get("kind")
        if kind == "packets":
            conn.sendall(b'{"ok":true}\n')
            conn.settimeout(None)
            log("%s: packet session from %s" % (server_id, conn.getpeername()[0]))
            tunnel.serve(conn, exit_address)
            return
        if kind != "connect":
            conn.sendall(b'{"ok":false,"error":"bad_request"}\n')
            return
        target = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            target.settimeout(4)
            target.bind((exit_address, 0))
            target.connect((resolve(str(header.get("host"))), int(header.get("port"))))
        except (OSError, ValueError, TypeError) as e:
            target.close()
            conn.sendall(json.dumps({"ok": False, "error": "connect_failed: %s" % e}).encode() + b"\n")
            return
        target.settimeout(None)
        conn.settimeout(None)
        conn.sendall(b'{"ok":true}\n')
        other = threading.Thread(target=pipe, args=(target, conn), daemon=True)
        other.start()
        pipe(conn, target)
        other.join()
        target.close()
    except (OSError, ValueError, ConnectionError):
        pass
    finally:
        conn.close()


def serve(listener, server, tunnel):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn, server, tunnel), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    args = parser.parse_args()
    with open(os.path.join(args.state, "credentials.json"), encoding="utf-8") as f:
        credentials = json.load(f)
    tunnel = Tunnel()
    for server_id, _, address, exit_address in topology.SERVERS:
        secrets = set(v for k, v in credentials[server_id].items() if k != "username")
        for _, listen_address, port in sorted(p for p in plans.server_ports("standin") if p[1] == address):
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((listen_address, port))
            listener.listen(64)
            threading.Thread(target=serve, args=(listener, (server_id, address, exit_address, secrets), tunnel),
                             daemon=True).start()
    with open(os.path.join(args.state, "vpnserver.ready"), "w") as f:
        f.write("ready\n")
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()


if __name__ == "__main__":
    main()
