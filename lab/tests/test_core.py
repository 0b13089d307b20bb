"""The stand-in core: its strict check against the documents the daemon writes,
and its SOCKS5 entry and relay in probe mode."""

import copy
import json
import os
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from labtest import PYTHON, STANDIN_CORE, lab_profiles, lab_tool, profile_json
from orvlab import variants as shared_variants

OVPN = "\n".join([
    "client", "dev tun", "proto tcp-client", "remote 45.83.104.11 1194", "verify-x509-name vpn.orvane-lab.example name",
    "key-direction 1", "cipher AES-256-GCM", "<ca>", "-----BEGIN CERTIFICATE-----", "MIIB", "-----END CERTIFICATE-----",
    "</ca>", "<tls-auth>", "-----BEGIN OpenVPN Static key V1-----", "abcd", "-----END OpenVPN Static key V1-----",
    "</tls-auth>", "",
])


def variants():
    """Profiles covering every outbound shape: the lab's own plus the other protocols."""
    base = lab_profiles("standin")
    vless, naive, trojan = base[0], base[-1], base[2]
    uuid = vless["credentials"]["uuid"]
    return {
        "vless-reality": vless,
        "naive": naive,
        "trojan-ws": trojan,
        "vmess-grpc": dict(vless, protocol="vmess", transport="grpc", path="svc", camouflage_type="tls",
                           tls={"server_name": "a.example"}, credentials={"uuid": uuid}),
        "shadowsocks-udp": dict(vless, protocol="shadowsocks", supports_udp=True, camouflage_type="none",
                                tls={"server_name": ""},
                                credentials={"method": "aes-256-gcm", "password": "pw"}),
        "hysteria2": dict(vless, protocol="hysteria2", requires_udp=True, supports_udp=True,
                          camouflage_type="http3_masquerade",
                          tls={"server_name": "h.example", "alpn": ["h3"]}, credentials={"password": "pw"}),
        "openvpn": dict(vless, protocol="openvpn", port=1194, camouflage_type="none", tls={"server_name": ""},
                        credentials={}, openvpn=OVPN),
    }


def document(profile, kind="probe", iface="eth0", port=1080):
    result = lab_tool("coreconfig", kind, iface, str(port), stdin=profile_json(profile))
    if result.returncode != 0:
        raise AssertionError("daemon refused to write a document: %s" % result.stderr.decode())
    return json.loads(result.stdout)


def check(doc_text):
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        f.write(doc_text)
        f.flush()
        return subprocess.run([PYTHON, STANDIN_CORE, "check", "-c", f.name], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=30).returncode


class CheckTest(unittest.TestCase):
    def test_rejects_what_the_real_core_refuses(self):
        """Members the real core refuses for a protocol, added to documents the daemon wrote."""
        table = variants()
        hysteria2 = document(table["hysteria2"])
        hysteria2["outbounds"][0]["tls"]["utls"] = {"enabled": True, "fingerprint": "chrome"}
        naive = document(table["naive"])
        naive["outbounds"][0]["tls"]["alpn"] = ["h2"]
        openvpn = document(table["openvpn"])
        cipher = copy.deepcopy(openvpn)
        cipher["endpoints"][0]["cipher"] = "AES-256-GCM"
        key_direction = copy.deepcopy(openvpn)
        key_direction["endpoints"][0]["key_direction"] = "client"
        cases = {"utls on hysteria2": hysteria2, "alpn on naive": naive, "cipher on openvpn": cipher,
                 "key_direction on openvpn": key_direction}
        for name, doc in cases.items():
            with self.subTest(case=name):
                self.assertEqual(check(json.dumps(doc)), 1)

    def test_accepts_every_document_the_daemon_writes(self):
        profiles = dict(variants())
        endpoint = shared_variants.Endpoint.example()
        for v in shared_variants.VARIANTS:
            if v.expect != shared_variants.REFUSED_AT_VALIDATION:
                profiles["table " + v.name] = shared_variants.profile(v, endpoint)
        for name, profile in profiles.items():
            for kind in ("probe", "tun"):
                with self.subTest(profile=name, kind=kind):
                    self.assertEqual(check(json.dumps(document(profile, kind))), 0)

    def test_rejects_unknown_keys_and_wrong_types(self):
        base = document(variants()["vless-reality"], "tun")

        def mutate(fn):
            doc = copy.deepcopy(base)
            fn(doc)
            return json.dumps(doc)

        cases = {
            "unknown top-level key": mutate(lambda d: d.__setitem__("experimental", {})),
            "unknown inbound key": mutate(lambda d: d["inbounds"][0].__setitem__("sniff", True)),
            "unknown tls key": mutate(lambda d: d["outbounds"][0]["tls"].__setitem__("insecure", True)),
            "port as text": mutate(lambda d: d["inbounds"][0].__setitem__("listen_port", "1080")),
            "1 instead of true": mutate(lambda d: d["log"].__setitem__("disabled", 1)),
            "other MTU": mutate(lambda d: d["inbounds"][1].__setitem__("mtu", 1500)),
            "numeric min_version": mutate(lambda d: d["outbounds"][0]["tls"].__setitem__("min_version", 1.2)),
            "missing uuid": mutate(lambda d: d["outbounds"][0].pop("uuid")),
            "rules reordered": mutate(lambda d: d["route"]["rules"].reverse()),
            "two users": mutate(lambda d: d["inbounds"][0]["users"].append({"username": "a", "password": "b"})),
            "server host name": mutate(lambda d: d["outbounds"][0].__setitem__("server", "vpn.example")),
            "endpoints beside outbounds": mutate(lambda d: d.__setitem__("endpoints", [])),
            "reality without utls": mutate(lambda d: d["outbounds"][0]["tls"].pop("utls")),
            "trailing data": json.dumps(base) + "{}",
            "duplicate key": json.dumps(base)[:-1] + ',"log":{"disabled":true}}',
            "not JSON": "{",
        }
        for name, text in cases.items():
            with self.subTest(case=name):
                self.assertEqual(check(text), 1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeVPNServer:
    """Speaks the relay protocol: accepts one secret, echoes stream data upper-cased."""

    def __init__(self, secret):
        self.secret = secret
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.requests = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        with conn:
            header = json.loads(conn.makefile("rb").readline())
            self.requests.append(header)
            if header.get("secret") != self.secret:
                conn.sendall(b'{"ok":false,"error":"auth_failed"}\n')
                return
            conn.sendall(b'{"ok":true}\n')
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                conn.sendall(data.upper())


@unittest.skipUnless(os.geteuid() == 0, "binding to an interface needs root")
class SOCKSTest(unittest.TestCase):
    def setUp(self):
        profile = variants()["vless-reality"]
        self.server = FakeVPNServer(profile["credentials"]["uuid"])
        profile = dict(profile, address="127.0.0.1", port=self.server.port)
        self.socks_port = free_port()
        doc = document(profile, "probe", iface="lo", port=self.socks_port)
        self.password = doc["inbounds"][0]["users"][0]["password"]
        self.file = tempfile.NamedTemporaryFile("w", suffix=".json")
        self.file.write(json.dumps(doc))
        self.file.flush()
        self.core = subprocess.Popen([PYTHON, STANDIN_CORE, "run", "-c", self.file.name],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.socks_port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.fail("the core never opened its SOCKS5 port")

    def tearDown(self):
        if self.core.poll() is None:
            self.core.kill()
        self.core.wait()
        self.core.stderr.close()
        self.server.listener.close()
        self.file.close()

    def handshake(self, methods=b"\x02", user=b"probe", password=None):
        s = socket.create_connection(("127.0.0.1", self.socks_port), timeout=5)
        s.sendall(b"\x05" + bytes([len(methods)]) + methods)
        choice = s.recv(2)
        if choice != b"\x05\x02":
            return s, choice
        password = self.password.encode() if password is None else password
        s.sendall(b"\x01" + bytes([len(user)]) + user + bytes([len(password)]) + password)
        return s, s.recv(2)

    def connect(self, host, port=443):
        s, status = self.handshake()
        self.assertEqual(status, b"\x01\x00")
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host.encode() + struct.pack("!H", port))
        return s, s.recv(10)

    def test_authentication_is_required(self):
        s, choice = self.handshake(methods=b"\x00")
        self.assertEqual(choice, b"\x05\xff")
        s.close()
        s, status = self.handshake(password=b"wrong")
        self.assertEqual(status, b"\x01\x01")
        s.close()

    def test_connect_is_relayed_through_the_server(self):
        s, reply = self.connect("probe-a.orvane-lab.example", 443)
        self.assertEqual(reply[:2], b"\x05\x00")
        s.sendall(b"hello")
        self.assertEqual(s.recv(5), b"HELLO")
        s.close()
        self.assertEqual(self.server.requests[-1]["host"], "probe-a.orvane-lab.example")
        self.assertEqual(self.server.requests[-1]["port"], 443)

    def test_private_and_ipv6_destinations_are_refused(self):
        for host in ("10.1.2.3", "127.0.0.1", "2001:4860::1"):
            with self.subTest(host=host):
                s, reply = self.connect(host)
                self.assertEqual(reply[1], 2)
                s.close()

    def test_exits_cleanly_on_sigint(self):
        self.core.send_signal(signal.SIGINT)
        self.assertEqual(self.core.wait(timeout=5), 0)


if __name__ == "__main__":
    unittest.main()
