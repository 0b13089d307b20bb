"""The lab's real VPN servers: one proxy core in the VPN-server namespace with
an inbound per endpoint the lab offers (plans.ENDPOINTS), and the TLS 1.3
cover site that the REALITY inbounds take their handshake from.

Every inbound of a server leaves through a direct outbound bound to that
server's exit address, so the origins see the exit address, as a real
provider's would. Domain names asked for through a server are resolved by the
lab's DNS. The document is written to state/servers.json; the core's own log
goes to this program's standard error. Profiles in state/extra-profiles.json,
when a test wrote it before the lab came up, are served too.

Usage: servers.py --state DIR --core PATH
"""

import argparse
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from orvlab import plans, topology  # noqa: E402

COVER_ADDRESS = "127.0.0.1"  # inside the VPN-server namespace
COVER_PORT = 9443
READY_SECONDS = 20
EXTRA_PROFILES = "extra-profiles.json"


def log(text):
    sys.stderr.write("servers: %s\n" % text)
    sys.stderr.flush()


def _tls(profile, state, alpn):
    tls = {"enabled": True, "server_name": profile["tls"]["server_name"],
           "certificate_path": os.path.join(state, "server.pem"), "key_path": os.path.join(state, "server.key")}
    if alpn:
        tls["alpn"] = alpn
    return tls


def inbound(profile, creds, state):
    """The server side of one lab profile."""
    protocol, transport = profile["protocol"], profile["transport"]
    entry = {"type": protocol, "tag": profile["endpoint_id"], "listen": profile["address"],
             "listen_port": profile["port"]}
    if protocol == "vless":
        entry["users"] = [{"name": "lab", "uuid": profile["credentials"]["uuid"],
                           "flow": profile["credentials"].get("flow", "")}]
    elif protocol == "vmess":
        entry["users"] = [{"name": "lab", "uuid": profile["credentials"]["uuid"], "alterId": 0}]
    elif protocol in ("trojan", "hysteria2"):
        entry["users"] = [{"name": "lab", "password": profile["credentials"]["password"]}]
    elif protocol == "shadowsocks":
        entry["method"] = profile["credentials"]["method"]
        entry["password"] = profile["credentials"]["password"]
    elif protocol == "naive":
        entry["users"] = [{"username": profile["credentials"]["username"],
                           "password": profile["credentials"]["password"]}]
    else:
        raise ValueError("the lab's servers do not offer %s" % protocol)

    if profile["tls"].get("reality_key"):
        entry["tls"] = {"enabled": True, "server_name": profile["tls"]["server_name"],
                        "reality": {"enabled": True,
                                    "handshake": {"server": COVER_ADDRESS, "server_port": COVER_PORT},
                                    "private_key": creds["reality_private_key"],
                                    "short_id": [profile["tls"].get("short_id", "")]}}
    elif protocol == "hysteria2":
        entry["tls"] = _tls(profile, state, ["h3"])  # what hysteria2 servers speak
    elif protocol != "shadowsocks":
        # The server picks what its transport speaks among what the client offers.
        if transport == "grpc":
            alpn = ["h2"]
        elif transport == "ws":
            alpn = ["http/1.1"]
        else:
            alpn = profile["tls"].get("alpn") or []
        entry["tls"] = _tls(profile, state, alpn)

    if transport == "ws":
        entry["transport"] = {"type": "ws", "path": profile.get("path", "")}
    elif transport == "grpc":
        entry["transport"] = {"type": "grpc", "service_name": profile.get("path", "")}
    return entry


OPENVPN_SERVER_CERT = "openvpn-server.pem"  # leaf; its key beside it (.key), its CA in the profile's text
OPENVPN_NET = "10.8.%d.1/24"


def _inline(text, tag):
    """The body of an inline <tag>...</tag> block of an OpenVPN text, or None."""
    start, end = "<%s>" % tag, "</%s>" % tag
    if start not in text:
        return None
    return text.split(start, 1)[1].split(end, 1)[0].strip()


def openvpn_endpoint(profile, state, index):
    """The core's OpenVPN server for one OpenVPN profile: its transport, its
    control-channel wrap, client certificates verified when the profile has
    one, the lab's OpenVPN server certificate (state/openvpn-server.pem)."""
    text = profile["openvpn"]
    directives = [line.split() for line in text.splitlines() if line.strip() and not line.startswith("<")]
    proto = next((d[1] for d in directives if d[0] == "proto"), "udp")
    tls = {"certificate_path": os.path.join(state, OPENVPN_SERVER_CERT),
           "key_path": os.path.join(state, OPENVPN_SERVER_CERT[:-4] + ".key")}
    if _inline(text, "cert"):
        tls["verify_client_certificate"] = "require"
        tls["client_certificate"] = [_inline(text, "ca")]
    else:
        tls["verify_client_certificate"] = "none"
    for tag, kind in (("tls-auth", "tls_auth"), ("tls-crypt", "tls_crypt")):
        key = _inline(text, tag)
        if key:
            tls["control_wrap"] = dict({"type": kind, "key": key.splitlines()},
                                       **({"direction": "server"} if kind == "tls_auth" else {}))
    server = {"type": "openvpn-server", "tag": profile["endpoint_id"], "listen": profile["address"],
              "listen_port": profile["port"], "network": "tcp" if proto.startswith("tcp") else "udp", "mode": "tls",
              "address": [OPENVPN_NET % (index + 1)], "tls": tls,
              "data_ciphers": ["AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305"]}
    auth = next((d[1] for d in directives if d[0] == "auth" and len(d) > 1), None)
    if auth:
        server["auth"] = auth  # the control channel's HMAC must agree with the client's
    return server


def document(profiles, credentials, state):
    tunnels = [p for p in profiles if p["protocol"] == "openvpn"]
    profiles = [p for p in profiles if p["protocol"] != "openvpn"]
    inbounds = [inbound(p, credentials[p["server_id"]], state) for p in profiles]
    endpoints = [openvpn_endpoint(p, state, i) for i, p in enumerate(tunnels)]
    outbounds, rules = [], []
    for server_id, _, _, exit_address in topology.SERVERS:
        tags = [p["endpoint_id"] for p in profiles + tunnels if p["server_id"] == server_id]
        if not tags:
            continue
        outbounds.append({"type": "direct", "tag": "exit-" + server_id, "inet4_bind_address": exit_address})
        rules.append({"inbound": tags, "outbound": "exit-" + server_id})
    doc = {
        "log": {"level": "warn", "timestamp": True},
        "dns": {"servers": [{"type": "udp", "tag": "lab-dns", "server": topology.DNS_ADDRESS}],
                "strategy": "ipv4_only"},
        "inbounds": inbounds,
        "outbounds": outbounds + [{"type": "block", "tag": "nowhere"}],
        "route": {"rules": rules, "final": "nowhere", "default_domain_resolver": "lab-dns"},
    }
    if endpoints:
        doc["endpoints"] = endpoints
    return doc


class CoverSite:
    """A TLS 1.3 web server that answers every request with a small page."""

    def __init__(self, state):
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.minimum_version = ssl.TLSVersion.TLSv1_3
        self.tls.load_cert_chain(os.path.join(state, "server.pem"), os.path.join(state, "server.key"))
        self.tls.set_alpn_protocols(["h2", "http/1.1"])
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((COVER_ADDRESS, COVER_PORT))
        self.listener.listen(64)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        try:
            conn.settimeout(10)
            # Small TLS records written one after another: no wait for a delayed ACK.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.tls.wrap_socket(conn, server_side=True) as tls:
                tls.recv(4096)
                body = b"<html><body>lab cover site</body></html>"
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                            b"Connection: close\r\n\r\n%s" % (len(body), body))
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()


def tcp_listening(address, port):
    try:
        with socket.create_connection((address, port), timeout=0.2):
            return True
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--core", required=True)
    args = parser.parse_args()
    with open(os.path.join(args.state, "credentials.json"), encoding="utf-8") as f:
        credentials = json.load(f)
    profiles = plans.build_profiles(credentials, plans.datetime.datetime.now(plans.datetime.timezone.utc), "real")
    # Further endpoints a test asked for (the traffic matrix's variants), served the same way.
    extra = os.path.join(args.state, EXTRA_PROFILES)
    if os.path.exists(extra):
        with open(extra, encoding="utf-8") as f:
            profiles += json.load(f)
    path = os.path.join(args.state, "servers.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document(profiles, credentials, args.state), f, indent=1)
    CoverSite(args.state)

    checked = subprocess.run([args.core, "check", "-c", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=30, check=False)
    if checked.returncode != 0:
        log("the core refused the servers' document: %s" % checked.stdout.decode(errors="replace").strip())
        return 1
    core = subprocess.Popen([args.core, "run", "-c", path], stdin=subprocess.DEVNULL)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    tcp = [(p["address"], p["port"]) for p in profiles if p["protocol"] != "hysteria2"
           and not (p["protocol"] == "openvpn" and p["transport"] != "tcp")]
    deadline = time.monotonic() + READY_SECONDS
    while not all(tcp_listening(a, port) for a, port in tcp):
        if core.poll() is not None or time.monotonic() > deadline or stop.is_set():
            log("the servers' core did not start (exit status %s)" % core.poll())
            if core.poll() is None:
                core.kill()
            core.wait()
            return 1
        time.sleep(0.05)
    with open(os.path.join(args.state, "vpnserver.ready"), "w") as f:
        f.write("ready\n")
    log("serving %s" % ", ".join("%s %s:%d/%s" % (p["endpoint_id"], p["address"], p["port"], p["transport"])
                                 for p in profiles))
    while not stop.wait(0.5):
        if core.poll() is not None:
            log("the servers' core exited with %s" % core.returncode)
            return 1
    core.send_signal(signal.SIGINT)
    try:
        core.wait(timeout=5)
    except subprocess.TimeoutExpired:
        core.kill()
        core.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
